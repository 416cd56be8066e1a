// The installer page's rules: version comparison, the folder rule and the installation run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { isNewer, folderFromChoice, startRun, initialState, welcomeView } from '../../installer/page/assets/index.js';

test('carried version newer by the first three pieces', () => {
  const cases = [
    ['1.5.69', '1.5.69', false], ['1.5.69', '1.6.0', false], ['1.5.69', '1.5.69.2', false],
    ['1.5.69', '1.5.55', true], ['1.5.69', '1.4.100', true], ['1.5.69', '', true], ['0.0.0', '', false],
    ['1.5.69b', '1.5.68x', true], ['1.a.0', '1.0.0', false], ['2', '1.9.9', true],
  ];
  for (const [carried, found, newer] of cases) assert.equal(isNewer(carried, found), newer, `${carried} vs ${found}`);
});

test('a chosen folder gets Zarvel unless it is one', () => {
  assert.equal(folderFromChoice('D:\\Games'), 'D:\\Games\\Zarvel');
  assert.equal(folderFromChoice('D:/Games'), 'D:/Games/Zarvel');
  assert.equal(folderFromChoice('/home/u/Games'), '/home/u/Games/Zarvel');
  assert.equal(folderFromChoice('/home/u/zArVeL'), '/home/u/zArVeL');
  assert.equal(folderFromChoice('/home/u/'), '/home/u//Zarvel');
});

test('welcome texts for a found installation', () => {
  const s = initialState();
  assert.equal(welcomeView(s).title, 'Welcome to Zarvel');
  s.existing = { version: '1.5.55', dir: '/x', uninstall: '', ours: true };
  assert.equal(welcomeView(s).title, 'Zarvel 1.5.55 is already here');
  assert.equal(welcomeView(s).buttons[1].text, 'Reinstall');  // carried version not known yet
  s.carried = '1.5.69';
  assert.equal(welcomeView(s).buttons[1].text, 'Update to 1.5.69');
  assert.match(welcomeView(s).text, /^We'll update it to 1\.5\.69 in the same place — your settings stay put\. Prefer to remove it\? Use Uninstall\.$/);
  s.existing.version = '';
  assert.equal(welcomeView(s).title, 'Zarvel is already here');
});

// Fake timers: intervals fire when the test advances the clock.
function clock() {
  let now = 0, id = 0;
  const timers = new Map();
  return {
    setInterval: (fn, ms) => { timers.set(++id, { fn, ms, at: now + ms, every: true }); return id; },
    setTimeout: (fn, ms) => { timers.set(++id, { fn, ms, at: now + ms, every: false }); return id; },
    clearInterval: (i) => timers.delete(i),
    advance(ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [i, t] of timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [i, t];
        if (!next) break;
        now = next[1].at;
        if (next[1].every) next[1].at += next[1].ms; else timers.delete(next[0]);
        next[1].fn();
      }
      now = end;
    },
  };
}

test('the run creeps to 88, then finishes 480 ms after success', async () => {
  const c = clock();
  let resolve;
  const calls = [];
  const state = Object.assign(initialState(), { folder: '/opt/Zarvel', isUpdateRun: false });
  const done = startRun(state, { ...c, changed() {}, invoke: (cmd, args) => { calls.push([cmd, args]); return new Promise((r) => { resolve = r; }); } });
  assert.equal(state.step, 'installing');
  assert.equal(state.progress, 8);
  assert.equal(state.status, 'Preparing files…');
  assert.deepEqual(calls, [['perform_install', { dir: '/opt/Zarvel', desktopShortcut: true, launchAtStartup: false, isUpdate: false }]]);
  c.advance(120 * 20);
  assert.equal(state.progress, 88);
  c.advance(120 * 10);
  assert.equal(state.progress, 88);
  resolve(null);
  await done;
  assert.equal(state.progress, 100);
  assert.equal(state.status, 'Done');
  c.advance(479);
  assert.equal(state.step, 'installing');
  c.advance(1);
  assert.equal(state.step, 'finish');
});

test('a failed run keeps the bar and shows the sentence', async () => {
  const c = clock();
  const state = Object.assign(initialState(), { folder: '%LOCALAPPDATA%\\Zarvel', isUpdateRun: true });
  let reject;
  const done = startRun(state, { ...c, changed() {}, invoke: () => new Promise((_, r) => { reject = r; }) });
  assert.equal(state.status, 'Updating Zarvel…');
  c.advance(240);
  reject('Choose a dedicated folder for Zarvel, not a drive root.');
  await done;
  assert.equal(state.progress, 16);
  assert.equal(state.error, 'Choose a dedicated folder for Zarvel, not a drive root.');
  assert.equal(state.status, '');
  assert.equal(state.step, 'installing');
  const other = Object.assign(initialState(), { folder: '/x' });
  await startRun(other, { ...clock(), changed() {}, invoke: () => Promise.reject({ weird: true }) });
  assert.equal(other.error, 'Installation failed.');
});
