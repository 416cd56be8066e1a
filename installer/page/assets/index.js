// Zarvel Setup: a four-step wizard (welcome, options, installing, finish) over the installer's six
// commands. The rules at the top have no DOM and are tested on their own.

// --- rules -------------------------------------------------------------------------------------------

// Whether the carried version is newer than the found one: the first three dotted pieces, each read
// from its leading digits (none: 0), compared in order.
export function isNewer(carried, found) {
  const pieces = (v) => String(v).split('.').map((p) => {
    const m = /^\d+/.exec(p);
    return m ? parseInt(m[0], 10) : 0;
  });
  const a = pieces(carried);
  const b = pieces(found);
  for (let i = 0; i < 3; i++) {
    const x = a[i] || 0;
    const y = b[i] || 0;
    if (x !== y) return x > y;
  }
  return false;
}

// The folder a chosen path becomes: the path itself when its last segment is "zarvel" in any case,
// else the path with "Zarvel" appended with its own kind of separator.
export function folderFromChoice(path) {
  const sep = path.includes('/') ? '/' : '\\';
  const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  const last = path.slice(cut + 1);
  if (last.toLowerCase() === 'zarvel') return path;
  return path + sep + 'Zarvel';
}

export function rejectionText(error, fallback) {
  return typeof error === 'string' ? error : fallback;
}

// The installation run: progress creeps from 8 to 88 while perform_install works, then 100 and
// finish after 480 ms; a rejection stops where it is and shows its text.
export function startRun(state, options) {
  const { invoke, setInterval, clearInterval, setTimeout, changed } = options;
  state.step = 'installing';
  state.error = null;
  state.progress = 8;
  state.status = state.isUpdateRun ? 'Updating Zarvel…' : 'Preparing files…';
  state.running = true;
  changed();
  const timer = setInterval(() => {
    if (state.progress < 88) {
      state.progress += 4;
      changed();
    }
  }, 120);
  return invoke('perform_install', {
    dir: state.folder,
    desktopShortcut: state.desktopShortcut,
    launchAtStartup: state.launchAtStartup,
    isUpdate: state.isUpdateRun,
  }).then(
    () => {
      clearInterval(timer);
      state.progress = 100;
      state.status = 'Done';
      state.running = false;
      changed();
      setTimeout(() => {
        state.step = 'finish';
        changed();
      }, 480);
    },
    (error) => {
      clearInterval(timer);
      state.error = rejectionText(error, 'Installation failed.');
      state.status = '';
      state.running = false;
      changed();
    });
}

export function initialState() {
  return {
    step: 'welcome', folder: '', desktopShortcut: true, launchAtStartup: false, launchNow: true,
    progress: 0, status: '', error: null, existing: null, carried: '', isUpdateRun: false, running: false,
  };
}

// What the welcome screen says and offers.
export function welcomeView(state) {
  if (!state.existing) {
    return {
      label: 'Setup', title: 'Welcome to Zarvel',
      text: 'Voice, communities, and your games in one place. This will install Zarvel on your PC — it only takes a moment, and no admin rights are needed.',
      buttons: [{ id: 'cancel', text: 'Cancel' }, { id: 'start', text: 'Get started', primary: true }],
    };
  }
  const found = state.existing.version;
  const updatable = state.carried !== '' && isNewer(state.carried, found);
  const lead = updatable
    ? `We'll update it to ${state.carried} in the same place — your settings stay put.`
    : "We'll reinstall and repair it in the same place — your settings stay put.";
  return {
    label: 'Already installed',
    title: 'Zarvel' + (found ? ' ' + found : '') + ' is already here',
    text: lead + ' Prefer to remove it? Use Uninstall.',
    buttons: [{ id: 'uninstall', text: 'Uninstall' },
      { id: 'update', text: updatable ? `Update to ${state.carried}` : 'Reinstall', primary: true }],
  };
}

// --- the page ------------------------------------------------------------------------------------------

function bridge() {
  const z = globalThis.__ZARVEL__;
  return (cmd, args) => (z ? z.invoke(cmd, args || {}) : Promise.reject('The page is not inside Zarvel Setup.'));
}

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') node.className = v;
    else if (k === 'on') for (const [ev, fn] of Object.entries(v)) node.addEventListener(ev, fn);
    else if (v === true) node.setAttribute(k, '');
    else if (v !== false && v != null) node.setAttribute(k, v);
  }
  for (const c of children.flat()) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
}

function mount(root) {
  const invoke = bridge();
  const state = initialState();
  const closeWindow = () => invoke('window|close').catch(() => {});

  const render = () => {
    root.replaceChildren(frame());
  };
  const changed = render;

  function frame() {
    const screen = state.step;
    const bg = screen === 'welcome' ? 'welcome' : screen === 'finish' ? 'finish' : 'options';
    return el('div', { class: `app bg-${bg}`, 'data-step': screen },
      el('header', { class: 'titlebar', 'data-zarvel-drag-region': true, on: { mousedown: drag } },
        el('div', { class: 'brand' }, el('span', { class: 'mark' }, el('i'), el('i'), el('i')), el('span', {}, 'Zarvel')),
        el('div', { class: 'controls' },
          el('button', { class: 'ctl', title: 'Minimize', id: 'minimize', on: { click: () => invoke('window|minimize').catch(() => {}) } }, '\u2013'),
          el('button', { class: 'ctl', title: 'Cancel', id: 'close', on: { click: closeWindow } }, '\u2715'))),
      el('main', { class: 'content' }, content()),
      el('footer', { class: 'footer' },
        el('div', { class: 'dots' }, ['welcome', 'options', 'installing', 'finish'].map((s) =>
          el('span', { class: s === screen ? 'dot current' : 'dot' }))),
        el('div', { class: 'buttons' }, buttons())));
  }

  function drag(event) {
    if (event.button !== 0 || event.target.closest('button')) return;
    invoke('window|start_dragging').catch(() => {});
  }

  function alertLine() {
    return state.error && state.step !== 'installing' ? el('p', { class: 'alert', role: 'alert' }, state.error) : [];
  }

  function content() {
    if (state.step === 'welcome') {
      const v = welcomeView(state);
      return [alertLine(), el('div', { class: 'label' }, v.label), el('h1', {}, v.title), el('p', { class: 'lead' }, v.text)];
    }
    if (state.step === 'options') {
      return [alertLine(), el('div', { class: 'label' }, 'Setup'), el('h1', {}, 'Choose your options'),
        el('section', { class: 'panel' },
          el('div', { class: 'panel-title' }, 'Install location'),
          el('div', { class: 'location' }, el('code', { id: 'folder' }, state.folder || '…'),
            el('button', { id: 'change', on: { click: chooseFolder } }, 'Change'))),
        el('label', { class: 'panel tick' },
          el('input', { type: 'checkbox', id: 'desktop-shortcut', checked: state.desktopShortcut,
            on: { change: (e) => { state.desktopShortcut = e.target.checked; } } }),
          el('span', {}, el('strong', {}, 'Create a desktop shortcut'), el('small', {}, 'Add a Zarvel icon to your desktop.'))),
        el('label', { class: 'panel tick' },
          el('input', { type: 'checkbox', id: 'launch-at-startup', checked: state.launchAtStartup,
            on: { change: (e) => { state.launchAtStartup = e.target.checked; } } }),
          el('span', {}, el('strong', {}, 'Launch Zarvel when I sign in'), el('small', {}, 'Start automatically with Windows.')))];
    }
    if (state.step === 'installing') {
      return [el('div', { class: 'label' }, 'Installing'), el('h1', {}, 'Setting things up'),
        el('div', { class: 'bar' }, el('div', { class: 'fill', style: `width: ${state.progress}%` })),
        el('p', { class: state.error ? 'status error' : 'status', id: 'status' }, state.error || state.status)];
    }
    return [alertLine(), el('div', { class: 'label' }, 'All set'), el('h1', {}, 'Zarvel is installed'),
      el('p', { class: 'lead' }, "You're ready to go. Jump in and join the conversation."),
      el('label', { class: 'tick' }, el('input', { type: 'checkbox', id: 'launch-now', checked: state.launchNow,
        on: { change: (e) => { state.launchNow = e.target.checked; } } }), el('span', {}, 'Launch Zarvel now'))];
  }

  function button(id, text, onClick, primary) {
    return el('button', { id, class: primary ? 'primary' : 'secondary', on: { click: onClick } }, text);
  }

  function buttons() {
    if (state.step === 'welcome') {
      return welcomeView(state).buttons.map((b) => button(b.id, b.text, {
        cancel: closeWindow,
        start: () => { state.step = 'options'; render(); },
        uninstall: uninstall,
        update: () => run(true),
      }[b.id], b.primary));
    }
    if (state.step === 'options') {
      return [button('back', 'Back', () => { state.step = 'welcome'; render(); }),
        button('install', 'Install', () => run(false), true)];
    }
    if (state.step === 'installing') {
      return state.error && !state.running ? [button('back', 'Back', () => { state.step = 'options'; render(); })] : [];
    }
    return [button('finish', 'Finish', finish, true)];
  }

  function run(isUpdate) {
    state.isUpdateRun = isUpdate;
    startRun(state, { invoke, setInterval, clearInterval, setTimeout, changed });
  }

  function uninstall() {
    invoke('uninstall_existing', { uninstallString: state.existing.uninstall }).then(closeWindow, (error) => {
      state.error = rejectionText(error, 'Could not open the uninstaller. Try repairing Zarvel first.');
      render();
    });
  }

  function finish() {
    if (!state.launchNow) return closeWindow();
    invoke('launch_app', { dir: state.folder }).then(closeWindow, closeWindow);
  }

  function chooseFolder() {
    const options = { directory: true, title: 'Choose where to install Zarvel' };
    if (state.folder) options.defaultPath = state.folder;
    invoke('dialog|open', options).then((path) => {
      if (typeof path === 'string') {
        state.folder = folderFromChoice(path);
        render();
      }
    }, () => {});
  }

  invoke('embedded_version').then((v) => { state.carried = typeof v === 'string' ? v : ''; render(); }, () => {});
  const useDefault = () => invoke('default_install_dir').then(
    (dir) => { state.folder = dir; render(); },
    () => { state.folder = '%LOCALAPPDATA%\\Zarvel'; render(); });
  invoke('detect_existing').then((found) => {
    if (found) {
      state.existing = found;
      state.folder = found.dir;
      render();
    } else {
      useDefault();
    }
  }, useDefault);
  render();
}

if (typeof document !== 'undefined') {
  const start = () => mount(document.getElementById('root'));
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
}
