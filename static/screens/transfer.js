// Sending models to another installation: the peer's address (its token is
// taken out and kept in memory only), the files the peer already has, sending
// chosen files or a whole folder, and a file's bundle as a download.
import { api } from '../api.js';
import { h, replace } from '../dom.js';
import { formatBytes } from '../format.js';
import { currentLanguage, k, serverText, t } from '../i18n.js';
import { addressWithToken, parsePeerAddress } from '../peer_address.js';
import { registerScreen } from '../router.js';
import { button, confirmAsk, emptyState, field, progressBar, showError, toast, typeBadge } from '../ui.js';

const PEER_TOKEN_HEADER = 'X-Brimlow-Peer-Token';
const LISTED = 200;

registerScreen('transfer', {
  navKey: k('transfer.nav'),
  mount(root) {
    let peer = null;
    let remote = new Set();
    let files = [];
    const selected = new Set();
    const address = h('input', { type: 'text', class: 'path-input', maxlength: 2000, autocomplete: 'off',
      placeholder: t('transfer.address_hint'), 'aria-label': t('transfer.address') });
    const peerState = h('p', { class: 'muted peer-state' });
    const search = h('input', { type: 'search', placeholder: t('library.search'), 'aria-label': t('library.search') });
    const list = h('div', { class: 'transfer-list' });
    const progress = h('div', { class: 'running-line', role: 'status', hidden: true });
    const failures = h('ul', { class: 'error transfer-errors' });
    const folder = h('select', { 'aria-label': t('transfer.folder') });
    const trashAfter = h('input', { type: 'checkbox' });

    const requirePeer = () => {
      if (!peer) throw new Error(t('transfer.no_peer'));
      return addressWithToken(peer.base, peer.token);
    };
    const connect = async () => {
      const parsed = parsePeerAddress(address.value);
      if (!parsed) throw new Error(t('transfer.bad_address'));
      // The token leaves the field at once; only the address stays visible. A
      // token given before is kept for the same address only.
      const kept = peer?.base === parsed.base ? peer.token : '';
      peer = { base: parsed.base, token: parsed.token || kept };
      address.value = parsed.base;
      remote = new Set();
      renderList();
      peerState.className = 'muted peer-state';
      peerState.textContent = t('transfer.asking');
      try {
        const answer = await api.request('GET', '/api/remote-hashes', { query: { url: peer.base },
          headers: peer.token ? { [PEER_TOKEN_HEADER]: peer.token } : {} });
        remote = new Set(answer.hashes);
        peerState.textContent = t(peer.token ? k('transfer.peer_ok_token') : k('transfer.peer_ok'), { count: answer.count });
        renderList();
      } catch (error) {
        peerState.className = 'error peer-state';
        peerState.textContent = error.message;
        throw error;
      }
    };
    const forget = () => {
      peer = null;
      address.value = '';
      remote = new Set();
      peerState.textContent = '';
      renderList();
    };

    function renderList() {
      replace(list, files.length ? files.map((file) => h('div', { class: 'folder-row transfer-row', 'data-id': file.id },
        h('label', { class: 'check' }, h('input', { type: 'checkbox', checked: selected.has(file.id),
          onchange: (event) => { if (event.target.checked) selected.add(file.id); else selected.delete(file.id); } }),
        typeBadge(file.file_type), file.filename),
        h('span', { class: 'row' }, remote.has(file.file_hash) ? h('span', { class: 'badge present' }, t('transfer.present'))
          : null, h('span', { class: 'muted' }, formatBytes(file.filesize, currentLanguage())),
        h('a', { class: 'button', href: `/api/files/${file.id}/export-bundle`, download: '' }, t('transfer.download')))))
        : emptyState(k('transfer.no_files')));
    }
    const loadFiles = async () => {
      const answer = await api.get('/api/files/page', { search: search.value.trim(), limit: LISTED, include_total: 0 });
      files = answer.files;
      renderList();
    };
    let typing = null;
    search.addEventListener('input', () => {
      clearTimeout(typing);
      typing = setTimeout(() => loadFiles().catch(showError), 300);
    });

    const showProgress = (done, total, failed) => {
      progress.hidden = false;
      replace(progress, h('span', {}, t('transfer.sending', { done, total, failed })), progressBar(done, total));
    };
    const sendSelected = async () => {
      const target = requirePeer();
      const ids = files.filter((file) => selected.has(file.id));
      if (!ids.length) throw new Error(t('transfer.none_selected'));
      replace(failures);
      let failed = 0;
      for (let i = 0; i < ids.length; i += 1) {
        showProgress(i, ids.length, failed);
        try {
          await api.post('/api/export-to-remote', { file_id: ids[i].id, target_url: target });
          remote.add(ids[i].file_hash);
        } catch (error) {
          failed += 1;
          failures.append(h('li', {}, `${ids[i].filename}: ${error.message}`));
        }
      }
      showProgress(ids.length, ids.length, failed);
      toast(t('transfer.sent', { count: ids.length - failed, total: ids.length }), failed ? 'error' : 'info');
      renderList();
    };
    const sendFolder = async () => {
      const target = requirePeer();
      if (!folder.value) throw new Error(t('transfer.folder'));
      if (trashAfter.checked && !(await confirmAsk(t('transfer.trash_after_confirm', { path: folder.value })))) return;
      replace(failures);
      progress.hidden = false;
      replace(progress, h('span', {}, t('transfer.folder_running', { path: folder.value })), progressBar(0, 0));
      progress.lastChild.classList.add('running');
      try {
        const answer = await api.post('/api/export-folder-to-remote', { folder_path: folder.value, target_url: target,
          trash_after: trashAfter.checked });
        for (const entry of answer.errors) failures.append(h('li', {}, `${entry.filename}: ${serverText(entry.error)}`));
        toast(t('transfer.folder_done', { exported: answer.exported, total: answer.total }),
          answer.errors.length ? 'error' : 'info');
      } finally {
        progress.hidden = true;
      }
      await loadFiles();
    };

    api.get('/api/library/folders').then((folders) => replace(folder, folders.map((entry) => h('option',
      { value: entry.path }, entry.path)))).catch(showError);
    address.addEventListener('keydown', (event) => { if (event.key === 'Enter') connect().catch(showError); });
    root.append(h('div', { class: 'page transfer' }, h('h1', {}, t('transfer.title')),
      h('section', { class: 'settings-group' }, h('h2', {}, t('transfer.peer_title')),
        h('div', { class: 'row' }, address, button(k('transfer.connect'), connect), button(k('transfer.forget'), forget)), peerState),
      h('section', { class: 'settings-group' }, h('h2', {}, t('transfer.files_title')),
        h('div', { class: 'row' }, search, h('span', { class: 'spacer' }), button(k('transfer.send_selected'),
          sendSelected, { kind: 'primary' })), progress, failures, list),
      h('section', { class: 'settings-group' }, h('h2', {}, t('transfer.folder_title')),
        field(k('transfer.folder'), folder), h('label', { class: 'check' }, trashAfter, t('transfer.trash_after')),
        h('div', { class: 'row' }, button(k('transfer.send_folder'), sendFolder)))));
    loadFiles().catch(showError);
  },
});
