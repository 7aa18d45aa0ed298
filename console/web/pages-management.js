// Management: the settings pages drawn from the server's table of keys, the
// Security, Events Manager and Logging pages, and Summary / Stats. Edits of
// every settings page wait in one draft until Save sends them all; Cancel
// drops them and shows the stored values again.
'use strict';

(() => {
  const { el, api, ask, toast, run } = QF;
  const TOP = 'Management';
  const RELOAD_QUESTION = 'Quillfort FTP Server needs to reload in order for the changes to take effect, this will disconnect any ftp-clients. Can we reload Quillfort FTP Server now?';
  const RANGE_ADVICE = 'We recommended that you set-up Quillfort FTP Server to use the range of 30000 to 30100 for the data-ports. This provides up to 100 concurrent data-transfers.';

  let draft = {};       // property -> value edited and not saved yet
  let stored = null;    // GET /api/settings as last read
  let lastResult = null;

  const keyOf = (property) => {
    for (const p of stored.pages) for (const k of p.keys) if (k.property === property) return k;
    return null;
  };
  const valueOf = (property) => (property in draft ? draft[property] : (keyOf(property) || {}).value);
  const pageData = (id) => stored.pages.find((p) => p.id === id);
  async function load() { stored = await api('GET', '/api/settings'); return stored; }

  // --- one input per key ---------------------------------------------------------------------
  function field(k) {
    const id = 'set-' + k.property;
    const note = (k.secret || k.readOnly) ? '' : ' (default: ' + (Array.isArray(k.default) ? k.default.join('; ') : String(k.default)) + ')';
    const label = el('label', { for: id, title: '[' + k.section + '] ' + k.key + note }, k.caption);
    const change = (v) => {
      if (JSON.stringify(v) === JSON.stringify(k.value)) delete draft[k.property];
      else draft[k.property] = v;
      label.classList.toggle('edited', k.property in draft);
    };
    const current = k.property in draft ? draft[k.property] : k.value;
    let input;
    if (k.readOnly || (k.secret && k.kind !== 'enc')) {
      input = el('input', { id, type: 'text', value: k.kind === 'bool' ? (current ? 'yes' : 'no') : String(current), disabled: true });
    } else if (k.kind === 'bool') {
      input = el('input', { id, type: 'checkbox', checked: !!current, onchange: () => change(input.checked) });
      return [label, el('span', {}, input)];  // kept at the start of its cell
    } else if (k.choices) {
      input = el('select', { id, onchange: () => change(k.kind === 'int' ? Number(input.value) : input.value) },
        k.choices.map((c) => el('option', { value: c.value, text: c.text + (k.kind === 'int' ? '' : ' (' + c.value + ')') })));
      input.value = String(current);
    } else if (k.kind === 'int' || k.kind === 'float') {
      input = el('input', { id, type: 'number', min: k.min, max: k.max, step: k.kind === 'int' ? 1 : 'any', value: String(current),
        onchange: () => change(input.value === '' ? '' : Number(input.value)) });
    } else if (k.kind === 'list') {
      input = el('textarea', { id, rows: 4, cols: 40, placeholder: 'one per line',
        onchange: () => change(input.value.split('\n').map((s) => s.trim()).filter((s) => s)) });
      input.value = current.join('\n');
    } else if (k.kind === 'enc') {
      // The stored secret never comes here: typing a new one replaces it.
      input = el('input', { id, type: 'password', autocomplete: 'new-password', placeholder: k.value === 'set' ? '(set: type to replace)' : '(not set)',
        onchange: () => { if (input.value === '') delete draft[k.property]; else draft[k.property] = input.value; label.classList.toggle('edited', k.property in draft); } });
      if (k.property in draft) input.value = draft[k.property];
    } else {
      input = el('input', { id, type: 'text', size: 40, value: String(current), onchange: () => change(input.value) });
    }
    if (k.property in draft) label.classList.add('edited');
    return [label, input];
  }

  function form(pageId) {
    const keys = pageData(pageId).keys;
    if (!keys.length) return null;
    return el('div', { class: 'form', id: 'form-' + pageId }, keys.flatMap(field));
  }

  // Writes a value into the draft and the page's input, as if typed.
  function setField(property, value) {
    const k = keyOf(property);
    if (JSON.stringify(value) === JSON.stringify(k.value)) delete draft[property];
    else draft[property] = value;
    const input = document.getElementById('set-' + property);
    if (input) input.value = Array.isArray(value) ? value.join('\n') : String(value);
  }

  function resultBox() {
    const box = el('div', { id: 'save-result', class: 'hint' });
    if (lastResult) {
      const r = lastResult;
      box.append(el('div', { text: r.changed.length ? 'Saved: ' + r.changed.join(', ') : 'Nothing changed.' }));
      for (const a of r.asked) box.append(el('div', { text: 'Asked: ' + a.question + ' Answer: ' + a.answer + (a.preselected ? ' (preselected)' : '') }));
      for (const m of r.messages) box.append(el('div', { text: m }));
    }
    return box;
  }

  async function save(rerender) {
    const values = { ...draft };
    if (!Object.keys(values).length) { toast('Nothing to save.'); return; }
    const answers = {};
    const state = QF.state.last || {};
    if ('SystemControlPort' in values && state.active) answers.reloadForPort = await ask(RELOAD_QUESTION, 'OK', 'Cancel');
    lastResult = await api('PUT', '/api/settings', { values, answers });
    draft = {};
    toast(lastResult.changed.length ? 'Settings saved.' : 'Nothing changed.');
    await rerender();
  }

  function saveBar(rerender) {
    return el('div', { class: 'actions' },
      el('button', { type: 'button', id: 'settings-save', class: 'primary', text: 'Save', onclick: () => run(() => save(rerender)) }),
      el('button', { type: 'button', id: 'settings-cancel', text: 'Cancel', onclick: () => run(async () => {
        draft = {};
        lastResult = null;
        await rerender();
      }) }),
      el('span', { class: 'hint', text: Object.keys(draft).length ? Object.keys(draft).length + ' change(s) not saved yet' : '' }));
  }

  // A settings page: its keys as a form, Save and Cancel, then what the page adds.
  function settingsPage(id, caption, parent, extra) {
    QF.page({
      id, top: TOP, caption, parent,
      async render(box, args) {
        const draw = async () => {
          await load();
          box.replaceChildren();
          const f = form(id);
          const more = extra ? el('div', { class: 'extra' }) : null;
          box.append(saveBar(draw), ...(f ? [f] : []), resultBox(), ...(more ? [more] : []));
          if (extra) await extra.call(this, more, args, draw);
        };
        this.leave = null;
        await draw();
      },
    });
  }

  // A page of a group: its sub-pages as links.
  function groupPage(id, caption, intro) {
    QF.page({
      id, top: TOP, caption,
      async render(box) {
        await load();
        const subs = stored.pages.filter((p) => p.parent === id);
        box.append(el('p', { text: intro }), el('ul', {}, subs.map((p) => el('li', {}, el('a', { href: '#/' + p.id, text: p.caption })))));
      },
    });
  }

  const table = (heads, rows, attrs) => el('table', Object.assign({ class: 'grid' }, attrs || {}),
    el('thead', {}, el('tr', {}, heads.map((h) => el('th', { text: h })))), el('tbody', {}, rows));

  // --- Settings ----------------------------------------------------------------------------------
  groupPage('settings', 'Settings', 'The server\'s settings, one group per page. Edits of every page wait until Save; Cancel drops them.');
  settingsPage('settings-general', 'General', 'settings');
  settingsPage('settings-options', 'Options', 'settings');
  settingsPage('settings-advanced', 'Advanced', 'settings', async (box) => {
    box.append(el('p', { class: 'hint', text: stored.status.remoteDebug }),
      el('p', { class: 'hint', text: 'Storage folder: ' + stored.status.storagePath + '. ' + stored.status.storagePathNote }));
  });
  settingsPage('settings-caching', 'Caching', 'settings');
  settingsPage('settings-reporting', 'Reporting', 'settings');
  settingsPage('settings-scheduler', 'Scheduler', 'settings', schedulerExtra);
  settingsPage('settings-dynip', 'Dynamic IP', 'settings', async (box) => {
    const a = await api('GET', '/api/network/addresses');
    box.append(el('h3', { text: 'This machine\'s addresses now' }), el('ul', { id: 'machine-addresses' }, a.addresses.map((x) => el('li', { text: x }))),
      el('p', { text: 'Addresses at the last check: ' + (a.lastDetected.join(', ') || 'none yet') }),
      el('p', { text: 'Listening on: ' + (a.listening || 'nothing (offline)') }));
  });
  settingsPage('settings-visual', 'Visual', 'settings');
  settingsPage('settings-multiip', 'Multi-Homed IP', 'settings', async (box) => {
    const a = await api('GET', '/api/network/addresses');
    const rows = a.addresses.map((x) => el('tr', {}, el('td', { text: x }), el('td', {},
      el('button', { type: 'button', text: 'Select', onclick: () => {
        const list = valueOf('MultiIP_IPMaskList').slice();
        if (!list.includes(x)) list.push(x);
        setField('MultiIP_IPMaskList', list);
      } }))));
    box.append(el('h3', { text: 'This machine\'s addresses' }), table(['Address', ''], rows, { id: 'machine-addresses' }),
      el('p', { text: 'Bound with the settings as stored: ' + a.toBind.join(', ') }),
      el('p', { text: 'Listening on: ' + (a.listening || 'nothing (offline)') }));
  });
  settingsPage('settings-service', 'System Service', 'settings', serviceExtra);
  settingsPage('settings-nat', 'NAT/Firewall', 'settings', async (box) => {
    const a = await api('GET', '/api/network/addresses');
    box.append(el('div', { class: 'actions' },
      el('button', { type: 'button', id: 'recommended-range', text: 'Recommended Data-Port Range', onclick: () => run(async () => {
        if (!(await ask(RANGE_ADVICE, 'OK', 'Cancel'))) return;
        setField('PassivePortRangeStart', 30000);
        setField('PassivePortRangeEnd', 30100);
        toast('Range set: Save to keep it.');
      }) })),
      el('p', { text: 'External address: ' + a.external + ' — default gateway: ' + a.gateway }));
  });
  settingsPage('settings-freefiles', 'P2P Free-Files', 'settings');
  settingsPage('settings-smtp', 'SMTP', 'settings', async (box) => {
    const out = el('div', { class: 'logview', id: 'mail-transcript', hidden: true });
    box.append(el('div', { class: 'actions' }, el('button', { type: 'button', id: 'test-mail', text: 'Test E-Mail', onclick: () => run(async () => {
      // What the page shows now is tested, saved or not.
      const values = {};
      for (const k of pageData('settings-smtp').keys) if (k.property in draft) values[k.property] = draft[k.property];
      out.hidden = false;
      out.replaceChildren(el('div', { text: 'Sending a test message to ' + valueOf('SystemSMTPYourEmail') + ' ...' }));
      const r = await api('POST', '/api/mail/test', { values });
      out.replaceChildren(...r.transcript.map((l) => el('div', { class: 'line', text: l })),
        el('div', { class: 'line', text: r.sent ? 'The test message was sent.' : 'The test message was not sent.' }));
    }) })), out);
  });

  // --- Scheduler entries -------------------------------------------------------------------------
  async function schedulerExtra(box) {
    const draw = async () => {
      const s = await api('GET', '/api/scheduler');
      const action = el('select', { id: 'cron-action' }, s.actions.map((a) => el('option', { value: a.value, text: a.text })));
      const day = el('select', { id: 'cron-day' }, s.days.map((d) => el('option', { value: d.value, text: d.text })));
      const time = el('input', { id: 'cron-time', type: 'time', value: '00:00' });
      const date = el('input', { id: 'cron-date', type: 'date' });
      let editing = -1;
      const entry = () => ({ action: Number(action.value), day: Number(day.value), time: time.value, date: date.value });
      const rows = s.entries.map((e) => el('tr', { 'data-index': e.index },
        el('td', { text: e.actionText }), el('td', { text: e.day === 8 ? e.date : e.dayText }), el('td', { text: e.time }),
        el('td', {},
          el('button', { type: 'button', text: 'Edit', onclick: () => {
            editing = e.index;
            action.value = e.action; day.value = e.day; time.value = e.time; date.value = e.date;
            addButton.textContent = 'Change Entry';
          } }),
          el('button', { type: 'button', text: 'Delete', onclick: () => run(async () => {
            if (!(await ask('Delete the entry "' + e.actionText + ' ' + e.time + '"?'))) return;
            await api('DELETE', '/api/scheduler/' + e.index);
            await draw();
          }) }))));
      const addButton = el('button', { type: 'button', id: 'cron-add', text: 'Add Entry', onclick: () => run(async () => {
        if (editing >= 0) await api('PUT', '/api/scheduler/' + editing, entry());
        else await api('POST', '/api/scheduler', entry());
        await draw();
      }) });
      box.replaceChildren(el('h3', { text: 'Planned actions' + (s.enabled ? '' : ' (the scheduler is off)') }),
        table(['Action', 'Day', 'Time', ''], rows, { id: 'cron-entries' }),
        el('div', { class: 'actions' }, action, day, time, date, addButton));
    };
    await draw();
  }

  // --- System service: the helper's answers come when it is done --------------------------------
  async function serviceExtra(box) {
    const status = el('table', { class: 'grid', id: 'service-status' });
    const said = el('div', { class: 'hint', id: 'service-said' });
    const show = async () => {
      status.replaceChildren(el('tr', {}, el('td', { text: 'Asking the service helper ...' })));
      const s = await api('GET', '/api/service/status');
      const yesNo = (v, t) => (v === null ? 'unknown: ' + t : (v ? 'yes' : 'no') + (t ? ' (' + t + ')' : ''));
      status.replaceChildren(
        el('tr', {}, el('td', { text: 'Installed' }), el('td', { text: yesNo(s.installed, s.installedText) })),
        el('tr', {}, el('td', { text: 'Running' }), el('td', { text: yesNo(s.running, s.runningText) })),
        el('tr', {}, el('td', { text: 'Starts at login' }), el('td', { text: s.autostart ? 'yes' : 'no' })));
    };
    // Each button: the route, what it sends, and the question asked first (if any).
    const op = (id, route, label, question, body) => el('button', { type: 'button', id: 'service-' + id, text: label, onclick: () => run(async () => {
      if (question && !(await ask(question))) return;
      said.textContent = label + ' ...';
      const r = await api('POST', '/api/service/' + route, body || {});
      said.textContent = label + ': ' + (r.ok ? 'done. ' + r.answer : 'failed. ' + (r.error || r.answer));
      await show();
    }) });
    box.append(el('h3', { text: 'System service' }), status,
      el('div', { class: 'actions' },
        op('install', 'install', 'Install (as root)', 'Install Quillfort FTP Server as a system service running as root?'),
        op('install-account', 'install', 'Install (as the account above)', 'Install the system service to run as the account of this page (as saved)?', { useStoredAccount: true }),
        op('uninstall', 'uninstall', 'Uninstall', 'Remove the system service?'),
        op('start', 'start', 'Start'),
        op('stop', 'stop', 'Stop', 'Stop the system service?'),
        op('autostart-on', 'autostart', 'Start at Login: On', null, { on: true }),
        op('autostart-off', 'autostart', 'Start at Login: Off', null, { on: false }),
        op('firewall', 'firewall', 'Open Firewall Ports', 'Add firewall rules for the control port and the data-port range (as saved)?')),
      said);
    await show();
  }

  // --- Security --------------------------------------------------------------------------------------
  groupPage('security', 'Security', 'Who may connect and log in, and what the server does against attacks.');
  QF.page({
    id: 'security-overview', top: TOP, caption: 'Overview', parent: 'security',
    async render(box) {
      await load();
      const rows = ['security-options', 'security-attacks', 'security-ipaccess'].flatMap((id) => {
        const p = pageData(id);
        return [el('tr', { class: 'section' }, el('th', { colspan: 2 }, el('a', { href: '#/' + id, text: p.caption })))]
          .concat(p.keys.filter((k) => k.kind === 'bool').map((k) => el('tr', {}, el('td', { text: k.caption }), el('td', { text: k.value ? 'on' : 'off' }))));
      });
      box.append(table(['Setting', 'State'], rows, { id: 'security-summary' }),
        el('p', { text: 'Addresses anti-hammering watches now: ' + stored.status.hammerWatched }),
        el('p', { text: 'Entries in the IP deny/access list: ' + stored.status.ipAccessEntries }));
    },
  });
  settingsPage('security-options', 'Options', 'security');
  settingsPage('security-attacks', 'Defend Attacks', 'security');
  settingsPage('security-ipaccess', 'IP Deny/Access', 'security', async (box) => {
    const draw = async (list) => {
      const entry = el('input', { id: 'ip-entry', type: 'text', size: 30, placeholder: '-203.0.113.7 or +10.0.0.* or -*.example.org' });
      const rows = list.entries.map((e) => el('tr', { 'data-entry': e },
        el('td', { text: e }),
        el('td', { text: e[0] === '+' ? 'allow' : e[0] === '-' ? 'deny' : e[0] === '!' ? 'blocked by anti-hammering' : '' }),
        el('td', {}, el('button', { type: 'button', text: 'Remove', onclick: () => run(async () => {
          if (await ask('Remove ' + e + ' from the list?')) await draw(await api('DELETE', '/api/security/ip-access', { entry: e }));
        }) }))));
      box.replaceChildren(
        el('div', { class: 'actions' }, entry, el('button', { type: 'button', id: 'ip-add', text: 'Add', onclick: () => run(async () => {
          await draw(await api('POST', '/api/security/ip-access', { entry: entry.value }));
        }) })),
        table(['Entry', 'Meaning', ''], rows, { id: 'ip-entries' }),
        ...(list.problems.length ? [el('ul', { class: 'error' }, list.problems.map((p) => el('li', { text: p })))] : []));
    };
    await draw(await api('GET', '/api/security/ip-access'));
  });

  // --- Events Manager ----------------------------------------------------------------------------------
  groupPage('events', 'Events Manager', 'What the server does when something happens: e-mail, a web post, a program, a sound or its own reply.');
  // Each sub-page edits one kind of action of every event.
  const ACTIONS = {
    'events-email': { part: 'email', fields: [['to', 'To'], ['cc', 'CC'], ['bcc', 'BCC'], ['subject', 'Subject'], ['body', 'Body', 'lines']] },
    'events-web': { part: 'web', fields: [['url', 'Web address'], ['auth', 'Needs a login', 'bool'], ['user', 'User'], ['password', 'Password', 'password'],
      ['method', 'Login method', 'select', [[0, 'Basic'], [1, 'Digest'], [2, 'NTLM']]]] },
    'events-exe': { part: 'exe', fields: [['path', 'Program'], ['params', 'Arguments'],
      ['mode', 'Window', 'select', [[-1, 'Normal'], [0, 'Normal'], [1, 'Minimized'], [2, 'Maximized'], [3, 'Hidden']]]] },
    'events-other': { part: 'reply', fields: [['lines', 'Reply lines', 'lines']], also: 'sound' },
  };
  function eventEditor(box, pageId, ev, done) {
    const action = ACTIONS[pageId];
    const parts = [action.part].concat(action.also ? [action.also] : []).filter((p) => ev[p]);
    if (!parts.length) { box.replaceChildren(el('p', { text: ev.caption + ': this event sends no reply; it has e-mail, web, program and sound actions.' })); return; }
    const inputs = {};
    const rows = [];
    for (const part of parts) {
      const fields = part === action.part ? action.fields : [['path', 'Sound file']];
      const on = el('input', { type: 'checkbox', id: 'ev-' + part + '-on', checked: ev[part].on });
      inputs[part] = { on };
      const title = { email: 'Send an e-mail', web: 'Post to a web address', exe: 'Run a program', sound: 'Play a sound' }[part] ||
        'Custom reply (' + ev.reply.code + ', default: ' + (ev.reply.default || 'the server name') + ')';
      rows.push(el('label', { for: on.id, text: title }), el('span', {}, on));
      for (const [name, label, kind, choices] of fields) {
        let input;
        const v = ev[part][name];
        if (kind === 'lines') { input = el('textarea', { rows: 4, cols: 50 }); input.value = (v || []).join('\n'); }
        else if (kind === 'bool') input = el('input', { type: 'checkbox', checked: !!v });
        else if (kind === 'password') input = el('input', { type: 'password', autocomplete: 'new-password', placeholder: v === 'set' ? '(set: type to replace)' : '(not set)' });
        else if (kind === 'select') { input = el('select', {}, choices.map(([val, t]) => el('option', { value: val, text: t }))); input.value = String(v); }
        else input = el('input', { type: 'text', size: 50, value: v });
        input.id = 'ev-' + part + '-' + name;
        inputs[part][name] = { input, kind };
        rows.push(el('label', { for: input.id, text: label }), kind === 'bool' ? el('span', {}, input) : input);
      }
    }
    const body = () => {
      const out = {};
      for (const [part, f] of Object.entries(inputs)) {
        out[part] = { on: f.on.checked };
        for (const [name, { input, kind }] of Object.entries(f)) {
          if (name === 'on') continue;
          if (kind === 'lines') out[part][name] = input.value.split('\n').filter((s) => s.trim());
          else if (kind === 'bool') out[part][name] = input.checked;
          else if (kind === 'select') out[part][name] = Number(input.value);
          else if (kind === 'password') { if (input.value) out[part][name] = input.value; }
          else out[part][name] = input.value;
        }
      }
      return out;
    };
    box.replaceChildren(el('h3', { text: ev.caption }), el('p', { class: 'hint', text: ev.description }), el('div', { class: 'form' }, rows),
      el('div', { class: 'actions' },
        el('button', { type: 'button', id: 'event-save', class: 'primary', text: 'Save Event', onclick: () => run(async () => {
          // An event not set up yet is added; one set up is changed.
          if (ev.configured) await api('PUT', '/api/events/' + encodeURIComponent(ev.id), body());
          else await api('POST', '/api/events', { id: ev.id, ...body() });
          toast('Event saved.');
          await done(ev.id);
        }) }),
        el('button', { type: 'button', id: 'event-reset', text: 'Delete Event Actions', onclick: () => run(async () => {
          if (!(await ask('Remove every action of "' + ev.caption + '"? Its reply goes back to the default.'))) return;
          await api('DELETE', '/api/events/' + encodeURIComponent(ev.id));
          await done(ev.id);
        }) })));
  }
  function eventsPage(id, caption) {
    settingsPage(id, caption, 'events', async (box, args) => {
      const action = ACTIONS[id];
      const draw = async (selected) => {
        const list = (await api('GET', '/api/events')).events;
        const editor = el('div', { id: 'event-editor' });
        const on = (e) => (e[action.part] && e[action.part].on) || (action.also && e[action.also].on);
        const rows = list.map((e) => el('tr', { 'data-id': e.id, class: e.id === selected ? 'selected' : '', onclick: () => run(() => draw(e.id)) },
          el('td', { text: e.caption }), el('td', { text: on(e) ? 'yes' : '' }), el('td', { text: e.configured ? 'set up' : '' })));
        const free = list.filter((e) => !e.configured);
        const pick = el('select', { id: 'event-pick' }, free.map((e) => el('option', { value: e.id, text: e.caption })));
        box.replaceChildren(
          // Adding opens the event's editor; Save Event sets it up.
          el('div', { class: 'actions' }, pick, el('button', { type: 'button', id: 'event-add', text: 'Add Event', onclick: () => run(async () => {
            if (pick.value) await draw(pick.value);
          }) })),
          editor, table(['Event', 'This action', 'Actions'], rows, { id: 'events-list' }));
        const ev = list.find((e) => e.id === selected);
        if (ev) eventEditor(editor, id, ev, draw);
      };
      await draw(args);
    });
  }
  eventsPage('events-email', 'Email');
  eventsPage('events-web', 'Web');
  eventsPage('events-exe', 'EXE');
  eventsPage('events-other', 'Other');

  // --- Logging ---------------------------------------------------------------------------------------
  groupPage('logging', 'Logging', 'Where the log goes, which lines it keeps and how they look.');
  QF.page({
    id: 'logging-overview', top: TOP, caption: 'Overview', parent: 'logging',
    async render(box) {
      await load();
      const s = stored.status;
      const on = (p) => (keyOf(p).value ? 'on' : 'off');
      box.append(table(['', ''], [
        el('tr', {}, el('td', { text: 'Log to the screen' }), el('td', { text: on('LogOptions_LogScrn_IsLoggingOn') })),
        el('tr', {}, el('td', { text: 'Log to a file' }), el('td', { text: on('LogOptions_LogFile_IsLoggingOn') })),
        el('tr', {}, el('td', { text: 'Log file now' }), el('td', { text: (s.logFile || 'none') + (s.logFileOpen ? ' (open)' : ' (not open)') })),
        el('tr', {}, el('td', { text: 'Kinds of lines logged to the screen' }), el('td', { text: String(pageData('logging-events').keys.filter((k) => k.property.startsWith('LogScrn_') && k.value).length) })),
        el('tr', {}, el('td', { text: 'Kinds of lines logged to the file' }), el('td', { text: String(pageData('logging-events').keys.filter((k) => k.property.startsWith('LogFile_') && k.value).length) })),
      ], { id: 'logging-summary' }));
    },
  });
  settingsPage('logging-settings', 'Settings', 'logging');
  settingsPage('logging-events', 'Events', 'logging');
  settingsPage('logging-options', 'Options', 'logging');

  // --- Summary / Stats ---------------------------------------------------------------------------------
  settingsPage('summary', 'Summary / Stats', '', async (box) => {
    box.append(el('div', { class: 'actions' }, el('button', { type: 'button', id: 'topstats-run', text: 'Build Top Statistics Now', onclick: () => run(async () => {
      const r = await api('POST', '/api/stats/top/run');
      toast(r.message);
    }) })));
  });

})();
