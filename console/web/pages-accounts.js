// User Manager and Group Manager: the account lists and each account's pages.
// Edits go to the administrator's working copy on the server and reach the
// running server only through Apply. The forms come from the server's field
// table; every value is set as text or as an input's value, never as markup.
'use strict';

(() => {
  const { el, api, run, ask, inform, dialog, toast } = QF;
  const PAGE_SIZE = 50;

  // A question with input boxes; null when cancelled.
  async function prompt(q, fields) {
    const inputs = fields.map((f) => el('input', { name: f.name, type: f.type || 'text', value: f.value || '', placeholder: f.label }));
    const rows = [];
    fields.forEach((f, i) => rows.push(el('label', { text: f.label }), inputs[i]));
    const ok = await dialog(q, [{ label: 'OK', value: true, class: 'primary' }, { label: 'Cancel', value: false }], el('div', { class: 'form' }, rows));
    if (!ok) return null;
    return Object.fromEntries(fields.map((f, i) => [f.name, inputs[i].value]));
  }

  const KINDS = {
    user: {
      top: 'User Manager', base: '/api/users', listId: 'users', listCaption: 'User Accounts', noun: 'user account',
      first: 'user-login',
      pages: [['login', 'Login'], ['access', 'Access'], ['restrictions', 'Restrictions'], ['vfs', 'Virtual Folders'],
        ['bandwidth', 'Bandwidth'], ['quota', 'Disk Quota'], ['p2p', 'P2P'], ['stats', 'Stats']],
      additional: [['banned', 'Banned Files'], ['contact', 'Contact Info'], ['messages', 'Message Files'], ['misc', 'Misc']],
    },
    group: {
      top: 'Group Manager', base: '/api/groups', listId: 'groups', listCaption: 'Group Accounts', noun: 'group',
      first: 'group-access',
      pages: [['access', 'Access'], ['restrictions', 'Restrictions'], ['vfs', 'Virtual Folders'], ['bandwidth', 'Bandwidth'],
        ['quota', 'Disk Quota'], ['p2p', 'P2P'], ['stats', 'Stats']],
      additional: [['banned', 'Banned Files'], ['messages', 'Message Files'], ['misc', 'Misc']],
    },
  };

  // The rights check list: section rows, then each right with its letter's place in "RWDAMLSK".
  const RIGHTS = [
    ['// Files'], ['Read', 'Download Files from Server', 0], ['Write', 'Upload Files to Server', 1],
    ['Delete', 'Delete Files on Server', 2], ['Append', 'Resume Uploaded Files', 3],
    ['// Folders'], ['Make', 'Create Folders on Server', 4], ['List', 'View Folders on Server', 5],
    ['Delete', 'Remove Folders on Server', 7],
    ['// Sub-Folders'], ['Sub-Folders', 'Apply Rights to all Folders within Folders', 6],
  ];
  const LETTERS = 'RWDAMLSK';

  const state = {
    locked: true, pending: 0, fields: {}, selected: { user: '', group: '' },
    list: { user: { q: '', offset: 0 }, group: { q: '', offset: 0 } },
    pendingLabels: new Set(), lockButtons: new Set(),
  };

  const encode = (name) => encodeURIComponent(name);
  const path = (kind, name, tail) => KINDS[kind].base + '/' + encode(name) + (tail || '');

  async function fieldsOf(kind) {
    if (!state.fields[kind]) state.fields[kind] = (await api('GET', '/api/accounts/fields/' + kind)).fields;
    return state.fields[kind];
  }

  // --- the count of unapplied changes, the lock, apply and discard ------------------------------
  function setPending(n) {
    if (typeof n !== 'number') return;
    state.pending = n;
    for (const l of state.pendingLabels) {
      if (!l.isConnected) { state.pendingLabels.delete(l); continue; }
      l.textContent = n + ' unapplied change' + (n === 1 ? '' : 's');
    }
    for (const b of document.querySelectorAll('button.qf-apply, button.qf-discard')) b.disabled = n === 0;
    for (const b of document.querySelectorAll('button.qf-apply')) b.textContent = 'Apply' + (n ? ' (' + n + ')' : '');
  }

  function toolbar(redraw) {
    const label = el('span', { class: 'hint qf-pending' });
    state.pendingLabels.add(label);
    const lock = el('button', {
      type: 'button', class: 'qf-lock', text: state.locked ? 'Unlock to Make Changes' : 'Lock',
      onclick: () => run(async () => {
        if (!(await ask(state.locked ? 'Do you want to UNLOCK?' : 'Do you want to LOCK?'))) return;
        state.locked = !state.locked;
        redraw();
      }),
    });
    const apply = el('button', {
      type: 'button', class: 'primary qf-apply', text: 'Apply',
      onclick: () => run(async () => {
        if (!(await ask('Apply ' + state.pending + ' unapplied change' + (state.pending === 1 ? '' : 's') + ' to the running server?'))) return;
        const r = await api('POST', '/api/accounts/apply', {});
        setPending(r.pending);
        toast('Applied ' + r.applied + ' change(s); ' + r.disconnected + ' session(s) disconnected.');
        redraw();
      }),
    });
    const discard = el('button', {
      type: 'button', class: 'qf-discard', text: 'Discard',
      onclick: () => run(async () => {
        if (!(await ask('Discard ' + state.pending + ' unapplied change(s)?'))) return;
        setPending((await api('POST', '/api/accounts/discard', {})).pending);
        redraw();
      }),
    });
    const bar = el('div', { class: 'actions' }, lock, apply, discard, label);
    queueMicrotask(() => setPending(state.pending));
    return bar;
  }

  async function refreshPending() { setPending((await api('GET', '/api/accounts/pending')).pending); }

  // --- the list pages ------------------------------------------------------------------------------
  function listPage(kind) {
    const K = KINDS[kind];
    return {
      id: K.listId, top: K.top, caption: K.listCaption,
      async render(box) {
        const view = state.list[kind];
        let page = { items: [], total: 0 };
        let selected = state.selected[kind];
        const table = el('table', { class: 'grid', id: K.listId + '-table' });
        const info = el('span', { class: 'hint' });
        const search = el('input', { type: 'search', placeholder: 'Search names', value: view.q, id: K.listId + '-search' });
        const prev = el('button', { type: 'button', text: '\u25C0 Previous' });
        const next = el('button', { type: 'button', text: 'Next \u25B6' });
        const redraw = () => { box.replaceChildren(); run(() => this.render(box)); };
        const load = async () => {
          page = await api('GET', K.base + '?offset=' + view.offset + '&limit=' + PAGE_SIZE + '&q=' + encodeURIComponent(view.q));
          setPending(page.pending);
          draw();
        };
        const draw = () => {
          const head = kind === 'user' ? ['Name', 'Enabled', 'Group', 'Home Folder', 'Pending'] : ['Name', 'Enabled', 'Home Folder', 'Pending'];
          const rows = page.items.map((a) => {
            const cells = kind === 'user' ? [a.name, a.enabled ? 'Yes' : 'No', a.group, a.home, a.state] : [a.name, a.enabled ? 'Yes' : 'No', a.home, a.state];
            return el('tr', {
              class: a.name === selected ? 'selected' : '',
              onclick: () => { selected = state.selected[kind] = a.name; draw(); },
              ondblclick: () => { state.selected[kind] = a.name; QF.go(K.first, a.name); },
            }, cells.map((c) => el('td', { text: c })));
          });
          table.replaceChildren(el('tr', {}, head.map((h) => el('th', { text: h }))), ...rows);
          const last = Math.min(page.total, view.offset + page.items.length);
          info.textContent = page.total ? (view.offset + 1) + '\u2013' + last + ' of ' + page.total : 'No ' + K.noun + 's';
          prev.disabled = view.offset === 0;
          next.disabled = last >= page.total;
          for (const b of edits) b.disabled = state.locked || (b.needsSelection && !selected);
          editButton.disabled = !selected;
        };
        const need = () => {
          if (!selected) { inform('Select a ' + K.noun + ' first.'); return false; }
          return true;
        };
        const act = (label, f, needsSelection = true) => {
          const b = el('button', { type: 'button', text: label, onclick: () => run(async () => { if (!needsSelection || need()) await f(); }) });
          b.needsSelection = needsSelection;
          return b;
        };
        const changed = async (r, name) => {
          setPending(r.pending);
          if (name !== undefined) selected = state.selected[kind] = name;
          await load();
        };
        const edits = [
          act('Add', async () => {
            const asked = [{ name: 'name', label: 'Name' }];
            if (kind === 'user') asked.push({ name: 'password', label: 'Password', type: 'password' });
            const v = await prompt('New ' + K.noun + ':', asked);
            if (!v || !v.name) return;
            const body = { name: v.name };
            if (v.password) body.password = v.password;
            await changed(await api('POST', K.base, body), v.name);
          }, false),
          act('Rename', async () => {
            const v = await prompt('Rename [' + selected + '] to:', [{ name: 'to', label: 'New name', value: selected }]);
            if (!v || !v.to || v.to === selected) return;
            await changed(await api('POST', path(kind, selected, '/rename'), { to: v.to }), v.to);
          }),
          act('Clone', async () => {
            const v = await prompt('Clone [' + selected + '] as:', [{ name: 'to', label: 'New name' }]);
            if (!v || !v.to) return;
            await changed(await api('POST', path(kind, selected, '/clone'), { to: v.to }), v.to);
          }),
          act('Delete', async () => {
            if (!(await ask('Delete the ' + K.noun + ' [' + selected + ']? Its sessions are disconnected once applied.'))) return;
            await changed(await api('DELETE', path(kind, selected)), '');
          }),
        ];
        const editButton = act('Edit', async () => QF.go(K.first, selected));
        let timer = 0;
        search.addEventListener('input', () => {
          clearTimeout(timer);
          timer = setTimeout(() => { view.q = search.value; view.offset = 0; run(load); }, 250);
        });
        prev.addEventListener('click', () => { view.offset = Math.max(0, view.offset - PAGE_SIZE); run(load); });
        next.addEventListener('click', () => { view.offset += PAGE_SIZE; run(load); });

        const extras = [];
        if (kind === 'user') {
          const file = el('input', { type: 'file', accept: '.csv,text/csv', id: 'import-csv' });
          file.addEventListener('change', () => run(async () => {
            const f = file.files[0];
            file.value = '';
            if (!f || !(await ask('Import the accounts of [' + f.name + '] into the running server now?'))) return;
            const r = await api('POST', '/api/users/import', f);
            await inform((r.ok ? 'Import done.' : 'Import done with errors.') + '\n\n' + r.report.join('\n'));
            await load();
          }));
          extras.push(el('label', { class: 'hint' }, 'Import users (CSV) ', file));
        }
        extras.push(el('a', { href: '/api/backup', download: '', id: 'backup-link', text: 'Download backup' }));

        box.append(toolbar(redraw),
          el('div', { class: 'actions' }, search, prev, next, info),
          el('div', { class: 'actions' }, ...edits, editButton),
          table,
          el('div', { class: 'actions' }, ...extras));
        await load();
      },
    };
  }

  // --- an account's pages ----------------------------------------------------------------------------
  function input(f, value, locked) {
    const common = { name: f.name, disabled: locked, id: 'f-' + f.name };
    switch (f.type) {
      case 'bool': return el('input', { ...common, type: 'checkbox', checked: !!value });
      case 'int':
      case 'float': return el('input', { ...common, type: 'number', step: f.type === 'float' ? 'any' : '1', min: f.min, max: f.max, value: String(value) });
      case 'choice': {
        const s = el('select', common, (f.choices || []).map((c) => el('option', { value: String(c.value), text: c.caption })));
        s.value = String(value);
        return s;
      }
      case 'password': return el('input', { ...common, type: 'password', autocomplete: 'new-password', value: '', placeholder: value === 'set' ? '(set: type to change)' : '(not set)' });
      case 'date': return el('input', { ...common, type: 'date', value: String(value || '').slice(0, 10) });
      case 'list': {
        const t = el('textarea', { ...common, rows: 5, cols: 50 });
        t.value = (value || []).join('\n');  // one item a line
        return t;
      }
      case 'stat': return el('span', { id: common.id, text: value });
      default: return el('input', { ...common, type: 'text', size: 50, value: value === undefined ? '' : String(value) });
    }
  }

  function valueOf(f, e) {
    switch (f.type) {
      case 'bool': return e.checked;
      case 'int': return Number.parseInt(e.value, 10);
      case 'choice': return Number.parseInt(e.value, 10);
      case 'float': return Number(e.value);
      case 'list': return e.value.split('\n').map((s) => s.trim()).filter((s) => s);
      default: return e.value;
    }
  }

  // The folders and their rights: a list of folders and the check list of the one selected.
  function foldersEditor(folders, locked, onChange) {
    let current = folders.length ? 0 : -1;
    const list = el('table', { class: 'grid', id: 'folders-table' });
    const rights = el('table', { class: 'grid', id: 'rights-table' });
    const draw = () => {
      list.replaceChildren(el('tr', {}, el('th', { text: 'Folder' }), el('th', { text: 'Rights' })),
        ...folders.map((d, i) => el('tr', { class: i === current ? 'selected' : '', onclick: () => { current = i; draw(); } },
          el('td', { text: d.dir + (i === 0 ? '  (home)' : '') }), el('td', { text: d.rights }))));
      const d = folders[current];
      rights.replaceChildren(...RIGHTS.map(([caption, help, at]) => {
        if (at === undefined) return el('tr', { class: 'section' }, el('th', { colspan: 2, text: caption }));
        const box = el('input', {
          type: 'checkbox', disabled: locked || !d, checked: !!d && d.rights[at] === LETTERS[at],
          onchange: (ev) => {
            const r = d.rights.split('');
            r[at] = ev.target.checked ? LETTERS[at] : '-';
            d.rights = r.join('');
            onChange();
            draw();
          },
        });
        return el('tr', {}, el('td', {}, el('label', {}, box, ' ' + caption)), el('td', { class: 'hint', text: help }));
      }));
    };
    const add = el('button', { type: 'button', text: 'Add Folder', disabled: locked, onclick: () => run(async () => {
      const v = await prompt('Folder (an absolute path):', [{ name: 'dir', label: '/path/to/folder' }]);
      if (!v || !v.dir) return;
      folders.push({ dir: v.dir, rights: 'R----LS-' });
      current = folders.length - 1;
      onChange();
      draw();
    }) });
    const remove = el('button', { type: 'button', text: 'Remove Folder', disabled: locked, onclick: () => {
      if (current < 0) return;
      folders.splice(current, 1);
      current = Math.min(current, folders.length - 1);
      onChange();
      draw();
    } });
    const up = el('button', { type: 'button', text: 'Make Home', disabled: locked, onclick: () => {
      if (current <= 0) return;
      folders.unshift(folders.splice(current, 1)[0]);
      current = 0;
      onChange();
      draw();
    } });
    draw();
    return el('div', {}, el('div', { class: 'actions' }, add, remove, up), list, el('h3', { text: 'Access Rights' }), rights);
  }

  function accountPage(kind, key, caption, parent) {
    const K = KINDS[kind];
    return {
      id: kind + '-' + key, top: K.top, caption, parent,
      async render(box, args) {
        if (args) state.selected[kind] = args;
        const name = state.selected[kind];
        const redraw = () => { box.replaceChildren(); run(() => this.render(box, name)); };
        if (!name) {
          box.append(el('p', { text: 'Select a ' + K.noun + ' on the list first.' }),
            el('a', { href: '#/' + K.listId, text: K.listCaption }));
          return;
        }
        let fields, account;
        try {
          [fields, account] = await Promise.all([fieldsOf(kind), api('GET', path(kind, name))]);
        } catch (e) {
          if (e.status !== 404) throw e;
          // Deleted or renamed meanwhile (here or by another administrator).
          state.selected[kind] = '';
          box.append(el('p', { text: 'There is no ' + K.noun + ' [' + name + '] any more.' }),
            el('a', { href: '#/' + K.listId, text: K.listCaption }));
          return;
        }
        await refreshPending();
        const mine = fields.filter((f) => f.page === key);
        const locked = state.locked || key === 'stats';
        const inputs = new Map();
        const changed = new Set();
        let folders = null;
        const rows = [];
        for (const f of mine) {
          if (f.type === 'folders') {
            folders = (account[f.name] || []).map((d) => ({ ...d }));
            rows.push(foldersEditor(folders, locked, () => changed.add(f.name)));
            continue;
          }
          const e = input(f, account[f.name], locked);
          e.addEventListener('change', () => changed.add(f.name));
          inputs.set(f.name, [f, e]);
          rows.push(el('label', { for: e.id, text: f.caption }), el('div', {}, e, ' ', el('span', { class: 'key', text: f.key })));
        }
        const save = el('button', {
          type: 'button', class: 'primary', text: 'Keep Changes', disabled: locked,
          onclick: () => run(async () => {
            const patch = {};
            for (const n of changed) {
              if (n === 'folders') { patch.folders = folders; continue; }
              const [f, e] = inputs.get(n);
              if (f.type === 'password' && !e.value) continue;
              patch[n] = valueOf(f, e);
            }
            if (!Object.keys(patch).length) { toast('Nothing changed.'); return; }
            const r = await api('PUT', path(kind, name), patch);
            setPending(r.pending);
            toast('Kept in the working copy; Apply puts it in place.');
            redraw();
          }),
        });
        const head = el('div', { class: 'actions' },
          el('strong', { text: (kind === 'user' ? 'User Account: ' : 'Group: ') + account.name }),
          account.state ? el('span', { class: 'hint', text: '(' + account.state + ', not applied)' }) : null);
        box.append(toolbar(redraw), head,
          folders && mine.length === 1 ? rows[0] : el('div', { class: 'form' }, rows),
          key === 'stats' ? null : el('div', { class: 'actions' }, save));
      },
    };
  }

  // The "Additional" page: its four parts as links.
  function additionalPage(kind) {
    const K = KINDS[kind];
    return {
      id: kind + '-additional', top: K.top, caption: 'Additional',
      render(box) {
        box.append(el('ul', {}, K.additional.map(([key, caption]) => el('li', {}, el('a', { href: '#/' + kind + '-' + key, text: caption })))));
      },
    };
  }

  for (const kind of ['user', 'group']) {
    const K = KINDS[kind];
    QF.page(listPage(kind));
    for (const [key, caption] of K.pages) QF.page(accountPage(kind, key, caption));
    QF.page(additionalPage(kind));
    for (const [key, caption] of K.additional) QF.page(accountPage(kind, key, caption, kind + '-additional'));
  }
})();
