// A stand-in for the browser's document in Node: elements and text nodes that
// record their children, attributes, listeners and removal, for tests of the
// element builder and the pieces made with it.
export class FakeNode {
  constructor(kind, data) {
    Object.assign(this, { kind, data, children: [], attributes: {}, listeners: {}, removed: false });
  }

  append(...nodes) {
    this.children.push(...nodes);
  }

  setAttribute(name, value) {
    this.attributes[name] = value;
  }

  addEventListener(type, fn) {
    this.listeners[type] = fn;
  }

  remove() {
    this.removed = true;
  }
}

globalThis.document = {
  createElement: (tag) => new FakeNode(tag),
  createTextNode: (data) => new FakeNode('#text', data),
  documentElement: {},
};
