// The inbox offers a G-code only the models that can take it: 3MF models of the
// match and its alternatives, best first, each once; and it knows when the
// matched models are all of another kind.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { gcodeTargets, onlyUnfitMatches } from '../../static/gcode_targets.js';

const model = (id, name, type) => ({ file_id: id, file_name: name, file_type: type });

test('only 3MF models of the match and its alternatives are targets, in order, each once', () => {
  const cases = [
    ['an STL match with STL and OBJ alternatives', { ...model(1, 'M3_hex_nut.stl', 'stl'),
      alternatives: [model(4, 'hex_nut.obj', 'obj')] }, [], true],
    ['an STL match with a 3MF alternative', { ...model(1, 'nut.stl', 'stl'),
      alternatives: [model(7, 'nut.3mf', '3mf'), model(4, 'nut.obj', 'obj')] }, [7], false],
    ['a 3MF match before its 3MF alternative', { ...model(7, 'a.3mf', '3mf'),
      alternatives: [model(8, 'b.3MF', '3MF'), model(7, 'a.3mf', '3mf')] }, [7, 8], false],
    ['no match', { ...model(null, null, null), alternatives: [] }, [], false],
    ['a pending match of a 3MF model', { ...model(9, 'p.3mf', '3mf'), pending_id: 3 }, [9], false],
    ['a G-code row as match', { ...model(5, 'x.gcode', 'gcode'), alternatives: null }, [], true],
  ];
  for (const [name, record, ids, unfit] of cases) {
    assert.deepEqual(gcodeTargets(record).map((target) => target.id), ids, name);
    assert.equal(onlyUnfitMatches(record), unfit, name);
  }
  assert.deepEqual(gcodeTargets(model(7, 'a.3mf', '3mf')), [{ id: 7, name: 'a.3mf', type: '3mf' }]);
});
