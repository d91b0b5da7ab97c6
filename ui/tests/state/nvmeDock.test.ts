// The NVMe dock state's transitions: scan answers by purpose and phase, runs,
// stops and errors, and damaged daemon records.
import { describe, expect, it } from 'vitest';
import { DAEMON_UNREACHABLE } from '../../src/bridge/bridge';
import {
  FORMAT_CUT_OFF,
  initialNvmeDock,
  nvmeStep,
  readBays,
  readProgress,
  readResults,
  readScanResponse,
  type BoardChoice,
  type NvmeAction,
  type NvmeBay,
  type NvmeDockState,
} from '../../src/state/nvmeDock';

const NX: BoardChoice = { board: 'orinnxr1', encrypted: false };
const NANO_ENC: BoardChoice = { board: 'orin-nano-rcmptr-mini', encrypted: true };

const bay = (n: number, ready = true, extra: Partial<NvmeBay> = {}): NvmeBay => ({
  bay: n,
  device: `nvme${n - 1}n1`,
  by_path: `pci-0000:0${n}:00.0-nvme-1`,
  serial: `S${n}`,
  model: 'M',
  size_bytes: ready ? 1024 ** 3 : 0,
  state: 'live',
  ready,
  note: ready ? null : 'namespace reports 0 bytes -- reconnect the dock',
  ...extra,
});
const board = (name: string, encrypted = false) => ({ name, path: `/opt/maelo/x/${name}`, encrypted });
const scan = (bays: NvmeBay[], boards = [board('orinnxr1')], warnings: string[] = []) =>
  ev('nvme_scan_event', { bays, boards, warnings });
const ev = (eventType: string, payload: unknown, choice = NX): NvmeAction => ({
  type: 'event',
  event: { eventType, payload },
  choice,
});
const progress = (n: number, status: string, message: string | null = null) =>
  ev('nvme_farm_progress', { bay: n, by_path: bay(n).by_path, status, message });
const result = (n: number, success: boolean, error: string | null = success ? null : 'cancelled') => ({
  bay: n, by_path: bay(n).by_path, serial: `S${n}`, success, elapsed_secs: 1.5, log_path: '/var/log/maelo/nvme/1/x.log', error,
});
const farmError = (message: string, action: string | null, worker = 'nvme_farm') =>
  ev('error_event', { worker, message, action, stderr: null });

// Applies actions in order; returns the state and whether any of them asked to start a run.
function run(actions: NvmeAction[], from: NvmeDockState = initialNvmeDock) {
  let state = from;
  const starts: number[] = [];
  actions.forEach((a, i) => {
    const step = nvmeStep(state, a);
    state = step.state;
    if (step.startRun) starts.push(i);
  });
  return { state, starts };
}

const afterMount = run([{ type: 'mountScan', id: 1, at: 0 }, scan([bay(1)], [board('orinnxr1'), board('orinnano')])]).state;
const listed = (drives: NvmeBay[]) => run([{ type: 'reconnect', id: 2, mode: 'list', at: 1000 }, scan(drives)], afterMount).state;
const flashing = run([{ type: 'reconnect', id: 2, mode: 'flash', at: 1000 }, scan([bay(1), bay(2), bay(3, false)])], afterMount).state;

describe('scan answers', () => {
  it('the mount scan fills only the packages, even when it lists drives', () => {
    expect(afterMount).toMatchObject({ phase: 'idle', hasListed: false, drives: [], pendingScans: [] });
    expect(afterMount.boards.map((b) => b.name)).toEqual(['orinnxr1', 'orinnano']);
  });

  it.each([
    ['Reconnect with ready drives and the package', 'list', [bay(1)], [board('orinnxr1')], NX, false],
    ['Flash All with ready drives and the package', 'flash', [bay(1), bay(2, false)], [board('orinnxr1')], NX, true],
    ['Flash All with no drive ready', 'flash', [bay(1, false)], [board('orinnxr1')], NX, false],
    ['Flash All with no drive at all', 'flash', [], [board('orinnxr1')], NX, false],
    ['Flash All with only the encrypted package of that name', 'flash', [bay(1)], [board('orinnxr1', true)], NX, false],
    ['Flash All with the unencrypted package of an encrypted board', 'flash', [bay(1)], [board('orin-nano-rcmptr-mini')], NANO_ENC, false],
    ['Flash All for an encrypted board with its package', 'flash', [bay(1)], [board('orin-nano-rcmptr-mini', true)], NANO_ENC, true],
  ] as const)('%s', (_name, mode, drives, boards, choice, starts) => {
    const { state, starts: at } = run(
      [{ type: 'reconnect', id: 2, mode, at: 1000 }, ev('nvme_scan_event', { bays: drives, boards, warnings: ['w1'] }, choice)],
      afterMount,
    );
    expect(at.length > 0).toBe(starts);
    expect(state).toMatchObject({
      phase: starts ? 'flashing' : 'idle',
      hasListed: true,
      drives,
      boards,
      warnings: ['w1'],
      error: null,
    });
  });

  it('the package test reads the answer, not the packages held before it', () => {
    // The mount scan knew the package; the Flash All answer no longer has it.
    const { state, starts } = run([{ type: 'reconnect', id: 2, mode: 'flash', at: 1000 }, scan([bay(1)], [board('orinnano')])], afterMount);
    expect(starts).toEqual([]);
    expect(state.phase).toBe('idle');
  });

  it('a run takes the board chosen when the answer arrives', () => {
    const step = nvmeStep(nvmeStep(afterMount, { type: 'reconnect', id: 2, mode: 'flash', at: 1000 }).state,
      ev('nvme_scan_event', { bays: [bay(1)], boards: [board('orinnxr1'), board('orin-nano-rcmptr-mini', true)], warnings: [] }, NANO_ENC));
    expect(step.startRun).toBe(true);
  });

  it.each([
    ['the mount scan answers after Flash All was asked', [{ type: 'mountScan', id: 1, at: 0 }, { type: 'reconnect', id: 2, mode: 'flash', at: 1000 }], 'cycling', false],
    ['an answer with no scan pending is a plain listing', [], 'idle', true],
  ] as const)('%s', (_name, asked, phase, listedAfter) => {
    const { state, starts } = run([...asked, scan([bay(1)])]);
    expect(starts).toEqual([]);
    expect(state.phase).toBe(phase);
    expect(state.hasListed).toBe(listedAfter);
    // The reconnect's own answer then comes next, and starts the run.
    if (phase === 'cycling') expect(run([scan([bay(1), bay(2)])], state).starts).toEqual([0]);
  });

  it('the daemon\'s listing at the start of a run replaces packages and warnings, not the rows', () => {
    const { state } = run([scan([bay(5)], [board('orinnxr1'), board('x')], ['No drive is ready to flash.'])], flashing);
    expect(state.phase).toBe('flashing');
    expect(state.drives.map((d) => d.bay)).toEqual([1, 2, 3]);
    expect(state.boards.map((b) => b.name)).toEqual(['orinnxr1', 'x']);
    expect(state.warnings).toEqual(['No drive is ready to flash.']);
  });

  it.each([
    ['a plain scan', 'boards', 9_999, 1],
    ['a plain scan', 'boards', 10_000, 0],
    ['a dock cycle', 'list', 59_999, 1],
    ['a dock cycle', 'flash', 60_000, 0],
  ] as const)('%s (%s) asked %i ms before a reconnect is pending still: %i', (_name, purpose, age, kept) => {
    const asked: NvmeAction = purpose === 'boards' ? { type: 'mountScan', id: 1, at: 0 } : { type: 'reconnect', id: 1, mode: purpose, at: 0 };
    const { state } = run([asked, { type: 'reconnect', id: 2, mode: 'flash', at: age }]);
    expect(state.pendingScans.map((p) => p.id)).toEqual(kept ? [1, 2] : [2]);
    expect(state.givenUp).toEqual(kept ? [] : [purpose]);
  });

  // Each row: what was asked, when the timer fired, what the page then shows,
  // then answers that arrive later and which of them start a format.
  it.each([
    ['a dock cycle inside its limit waits on', 'flash', 59_999, { phase: 'cycling', error: null }, [[bay(1)]], [0]],
    ['a dock cycle past its limit ends the wait with a text', 'flash', 60_000,
      { phase: 'idle', error: 'The dock did not answer within 60 seconds. Press "Reconnect" to try again.' }, [], []],
    ['its answer 92 s after the press lists the drives and starts nothing', 'flash', 92_000, { phase: 'idle' }, [[bay(1), bay(2)]], []],
    ['a late "Reconnect" answer is a listing too', 'list', 60_000, { phase: 'idle' }, [[bay(1)]], []],
  ] as const)('%s', (_name, mode, firedAt, shown, answers, starts) => {
    const waited = run([{ type: 'reconnect', id: 2, mode, at: 1000 }, { type: 'expire', at: 1000 + firedAt }], afterMount).state;
    expect(waited).toMatchObject(shown);
    const later = run(answers.map((bays) => scan([...bays])), waited);
    expect(later.starts).toEqual(starts);
    if (answers.length) expect(later.state).toMatchObject({ hasListed: true, drives: answers[answers.length - 1], givenUp: [] });
  });

  it('a late answer after the next "Flash All" starts nothing; the answers after it are plain listings', () => {
    const given = run([{ type: 'reconnect', id: 2, mode: 'flash', at: 1000 }, { type: 'expire', at: 61_000 }], afterMount).state;
    const pressed = run([{ type: 'reconnect', id: 3, mode: 'flash', at: 70_000 }], given).state;
    expect(pressed).toMatchObject({ phase: 'cycling', error: null });
    const late = run([scan([bay(1)])], pressed);
    expect(late.starts).toEqual([]);
    expect(late.state).toMatchObject({ phase: 'idle', pendingScans: [], hasListed: true });
    // The second press's own answer comes after: shown, still no format.
    const own = run([scan([bay(1), bay(2)])], late.state);
    expect(own.starts).toEqual([]);
    expect(own.state.drives).toHaveLength(2);
    // Every answer accounted for, the next press starts a run again.
    expect(run([{ type: 'reconnect', id: 4, mode: 'flash', at: 80_000 }, scan([bay(1)])], own.state).starts).toEqual([1]);
  });

  it('a late mount scan answer fills only the packages and leaves a dock cycle awaited', () => {
    const given = run([{ type: 'mountScan', id: 1, at: 0 }, { type: 'expire', at: 10_000 }]).state;
    expect(given).toMatchObject({ phase: 'idle', error: null, givenUp: ['boards'] });
    const cycling = run([{ type: 'reconnect', id: 2, mode: 'flash', at: 11_000 }, scan([bay(1)], [board('x')])], given).state;
    expect(cycling).toMatchObject({ phase: 'cycling', hasListed: false, givenUp: [] });
    expect(cycling.boards.map((b) => b.name)).toEqual(['x']);
    expect(run([scan([bay(1)])], cycling).starts).toEqual([0]);
  });

  it('a run in progress is not ended by a lapsed dock cycle', () => {
    const cycling = run([{ type: 'reconnect', id: 3, mode: 'list', at: 1000 }], { ...flashing, phase: 'flashing' }).state;
    expect(run([{ type: 'expire', at: 61_000 }], { ...cycling, phase: 'flashing' }).state).toMatchObject({ phase: 'flashing', error: null });
  });

  it('a daemon that started anew answers no earlier scan', () => {
    const cycling = run([{ type: 'mountScan', id: 1, at: 0 }, { type: 'reconnect', id: 2, mode: 'flash', at: 5 }]).state;
    const { state } = run([ev('daemon_ready', {})], { ...cycling, givenUp: ['flash'] });
    expect(state).toMatchObject({ phase: 'idle', pendingScans: [], givenUp: [] });
    expect(run([ev('daemon_ready', {})], flashing).state.phase).toBe('flashing');
  });

  it('a daemon that went away leaves the drives as last seen, ends its waits and its format, and a listing ends that', () => {
    const at = new Date(2026, 0, 3, 10, 5);
    const listed = run([{ type: 'reconnect', id: 2, mode: 'list', at: 1000 }, scan([bay(1), bay(2)])], afterMount).state;
    const cycling = run([{ type: 'reconnect', id: 3, mode: 'flash', at: 2000 }], listed).state;
    const lostCycle = run([{ type: 'daemonLost', at }], cycling).state;
    expect(lostCycle).toMatchObject({ phase: 'idle', pendingScans: [], givenUp: [], staleSince: at, error: null });
    expect(lostCycle.drives).toHaveLength(2);
    expect(run([scan([bay(1)])], lostCycle).starts).toEqual([]);
    expect(run([{ type: 'daemonLost', at }], { ...flashing, hasListed: true }).state).toMatchObject({ phase: 'idle', error: FORMAT_CUT_OFF });
    // Never listed: nothing to mark.
    expect(run([{ type: 'daemonLost', at }]).state.staleSince).toBeNull();
    // Back: the drives stay as last seen until the dock is listed again.
    const back = run([{ type: 'daemonBack' }], { ...lostCycle, error: `${DAEMON_UNREACHABLE} gone` }).state;
    expect(back).toMatchObject({ staleSince: at, error: null });
    expect(run([{ type: 'daemonBack' }], { ...lostCycle, error: 'Dock busy' }).state.error).toBe('Dock busy');
    // The packages scan asked at the start is the new daemon's: its "daemon_ready" keeps it.
    const asked = run([{ type: 'mountScan', id: 5, at: 2500 }, ev('daemon_ready', {})], back).state;
    expect(asked.pendingScans).toHaveLength(1);
    const answered = run([scan([bay(7)], [board('x')])], asked).state;
    expect(answered).toMatchObject({ staleSince: at, boards: [{ name: 'x' }], drives: [{ bay: 1 }, { bay: 2 }] });
    const relisted = run([{ type: 'reconnect', id: 4, mode: 'list', at: 3000 }, scan([bay(3)])], back).state;
    expect(relisted).toMatchObject({ staleSince: null, drives: [{ bay: 3 }] });
  });

  it('a failed scan command leaves nothing pending that could start a run later', () => {
    const failed = run([{ type: 'reconnect', id: 2, mode: 'flash', at: 1000 }, { type: 'scanFailed', id: 2, error: 'no proxy' }], afterMount);
    expect(failed.state).toMatchObject({ phase: 'idle', error: 'no proxy', pendingScans: [] });
    expect(run([scan([bay(1)])], failed.state).starts).toEqual([]);
    // A failed mount scan is forgotten without a text.
    expect(run([{ type: 'mountScan', id: 1, at: 0 }, { type: 'scanFailed', id: 1 }]).state).toMatchObject({ pendingScans: [], error: null });
  });

  it('a refused dock cycle ends the wait; a later answer only lists', () => {
    const refused = run(
      [{ type: 'reconnect', id: 2, mode: 'flash', at: 1000 },
        farmError('Cannot scan while a flash is running.', 'Wait for the current flash to finish, or stop it first.')],
      afterMount,
    ).state;
    expect(refused).toMatchObject({
      phase: 'idle',
      error: 'Cannot scan while a flash is running. — Wait for the current flash to finish, or stop it first.',
    });
    const later = run([scan([bay(1)])], refused);
    expect(later.starts).toEqual([]);
    expect(later.state).toMatchObject({ phase: 'idle', hasListed: true });
    // The load's own scan, never refused, still gets its answer.
    const early = run([
      { type: 'mountScan', id: 1, at: 0 },
      { type: 'reconnect', id: 2, mode: 'flash', at: 5 },
      farmError('Cannot scan while a flash is running.', null),
      scan([bay(1)]),
    ]).state;
    expect(early).toMatchObject({ hasListed: false, pendingScans: [] });
  });
});

describe('runs', () => {
  it('a start empties the last run and its error', () => {
    const before = run([progress(1, 'ok', '3.0s'), ev('nvme_farm_event', { success: true, results: [result(1, true)] })], flashing).state;
    const again = run([{ type: 'reconnect', id: 3, mode: 'flash', at: 1000 }, scan([bay(1)])], { ...before, error: 'old' });
    expect(again.starts).toEqual([1]);
    expect(again.state).toMatchObject({ phase: 'flashing', results: [], error: null });
    expect(again.state.progress.size).toBe(0);
  });

  it('a progress record replaces the drive\'s earlier one; unknown drives are kept apart', () => {
    const { state } = run([progress(1, 'running'), progress(1, 'ok', '41.7s'), progress(9, 'running')], flashing);
    expect(state.progress.get(bay(1).by_path)).toEqual({ bay: 1, by_path: bay(1).by_path, status: 'ok', message: '41.7s' });
    expect(state.progress.size).toBe(2);
    expect(state.drives).toHaveLength(3);
  });

  it.each(['idle', 'cycling', 'flashing', 'done'] as const)('the run\'s result ends a run from %s', (phase) => {
    const { state } = run([ev('nvme_farm_event', { success: false, results: [result(1, true), result(2, false)] })], { ...flashing, phase });
    expect(state.phase).toBe('done');
    expect(state.results.map((r) => r.success)).toEqual([true, false]);
  });

  // Drive 1 finished, 2 and 3 were still being written when the run ended.
  const statuses = (state: NvmeDockState) => Object.fromEntries([...state.progress.values()].map((p) => [p.bay, p.status]));
  const midRun = run([progress(1, 'ok', '41.7s'), progress(2, 'running'), progress(3, 'running')], flashing).state;
  it.each<[string, NvmeAction, Partial<NvmeDockState>, Record<number, string>]>([
    ['the daemon gone', { type: 'daemonLost', at: new Date(2026, 0, 3) }, { phase: 'idle', error: FORMAT_CUT_OFF }, { 1: 'ok', 2: 'failed', 3: 'failed' }],
    ['a daemon started in its place', { type: 'daemonBack' }, { phase: 'idle', error: FORMAT_CUT_OFF }, { 1: 'ok', 2: 'failed', 3: 'failed' }],
    ['its result, one drive not reported', ev('nvme_farm_event', { success: false, results: [result(1, true), result(2, false)] }), { phase: 'done' }, { 1: 'ok', 2: 'failed', 3: 'failed' }],
    ['its result, the last progress lost', ev('nvme_farm_event', { success: true, results: [result(1, true), result(2, true), result(3, true)] }), { phase: 'done' }, { 1: 'ok', 2: 'ok', 3: 'ok' }],
  ])('no drive stays running once the run has ended: %s', (_name, action, phase, rows) => {
    const { state } = run([action], midRun);
    expect(state).toMatchObject(phase);
    expect(statuses(state)).toEqual(rows);
    expect(state.progress.get(bay(1).by_path)?.message).toBe('41.7s');
  });

  it('a daemon gone between runs leaves the records of the last run as they were', () => {
    const done = run([ev('nvme_farm_event', { success: false, results: [result(1, true), result(2, false)] })], midRun).state;
    const lost = run([{ type: 'daemonLost', at: new Date(2026, 0, 3) }, { type: 'daemonBack' }], done).state;
    expect(lost.progress).toBe(done.progress);
    expect(lost).toMatchObject({ phase: 'done', error: null });
  });

  it('a stop leaves the run\'s records; its final events decide, the last one winning', () => {
    const stopped = run([progress(1, 'running'), { type: 'stopped' }], flashing).state;
    expect(stopped.phase).toBe('idle');
    expect(stopped.progress.size).toBe(1);
    const ended = run([progress(1, 'failed', '2.0s'), ev('nvme_farm_event', { success: false, results: [result(1, false)] })], stopped).state;
    expect(ended.phase).toBe('done');
    expect(ended.progress.get(bay(1).by_path)?.status).toBe('failed');
  });

  it('a run that ends while a dock cycle is awaited: the answer lists, the results stay', () => {
    const cycling = run([{ type: 'reconnect', id: 3, mode: 'list', at: 1000 }], flashing).state;
    const ended = run([ev('nvme_farm_event', { success: true, results: [result(1, true)] })], cycling).state;
    expect(ended.phase).toBe('done');
    const after = run([scan([bay(1), bay(2)])], ended);
    expect(after.starts).toEqual([]);
    expect(after.state).toMatchObject({ phase: 'idle', pendingScans: [] });
    expect(after.state.results).toHaveLength(1);
    expect(after.state.drives).toHaveLength(2);
  });

  it.each([
    ['flashing', 'NVMe flash already running.', 'Wait for it to finish or stop it first.', 'flashing', 'NVMe flash already running. — Wait for it to finish or stop it first.'],
    ['flashing', 'No drives selected, or none are ready.', null, 'flashing', 'No drives selected, or none are ready.'],
    ['cycling', 'Drive scan panicked: boom', null, 'idle', 'Drive scan panicked: boom'],
    ['done', 'x', null, 'idle', 'x'],
  ] as const)('an NVMe error in %s: "%s"', (phase, message, action, to, text) => {
    const { state } = run([farmError(message, action)], { ...flashing, phase });
    expect(state).toMatchObject({ phase: to, error: text });
  });

  it('errors of other workers, other events and dismissing', () => {
    const { state } = run([farmError('Failed to print sticker', null, 'sticker_printer'), ev('usb_change', { devices: [] })], flashing);
    expect(state).toBe(flashing);
    const dismissed = run([farmError('x', null), { type: 'dismissError' }], flashing).state;
    expect(dismissed.error).toBeNull();
  });

  it('a start command that fails returns to idle with its text', () => {
    expect(run([{ type: 'startFailed', error: 'org.freedesktop.DBus.Error.Failed: gone' }], flashing).state).toMatchObject({
      phase: 'idle',
      error: 'org.freedesktop.DBus.Error.Failed: gone',
    });
  });
});

describe('damaged daemon records', () => {
  it.each([
    ['not an object', '"x"', null],
    ['missing members', '{}', { bays: [], boards: [], warnings: [] }],
    ['members of the wrong type', '{"bays":{},"boards":"a","warnings":[1,"w",null]}', { bays: [], boards: [], warnings: ['w'] }],
  ])('a scan with %s', (_name, text, expected) => {
    expect(readScanResponse(JSON.parse(text))).toEqual(expected);
  });

  it('drive members: missing ones claim the least, unkeyed and repeated drives are dropped', () => {
    const bays = readBays([
      { by_path: 'a', ready: 'yes', size_bytes: -5 },
      { by_path: 'a', ready: true },
      { bay: 2, ready: true },
      null,
      { by_path: 'b', bay: 2, device: 'nvme1n1', serial: '', model: null, size_bytes: 1e12, state: 'live', ready: true, note: null, extra: 1 },
    ]);
    expect(bays).toEqual([
      { bay: 0, device: '', by_path: 'a', serial: null, model: null, size_bytes: -5, state: 'unknown', ready: false, note: null },
      { bay: 2, device: 'nvme1n1', by_path: 'b', serial: '', model: null, size_bytes: 1e12, state: 'live', ready: true, note: null },
    ]);
  });

  it.each([
    ['an unknown status', { by_path: 'a', status: 'done' }, null],
    ['no drive name', { status: 'ok' }, null],
    ['a percentage outside 0-100 and a bad bay', { by_path: 'a', bay: -3, status: 'running', progress: 250, message: 7 }, { bay: -3, by_path: 'a', status: 'running', message: null }],
  ])('a progress record with %s', (_name, payload, expected) => {
    expect(readProgress(payload)).toEqual(expected);
    const { state } = run([ev('nvme_farm_progress', payload)], flashing);
    expect(state.progress.size).toBe(expected ? 1 : 0);
  });

  it('results: only a true success counts, and a result needs no listed drive', () => {
    expect(readResults({ success: true, results: [{ by_path: 'x', success: 'true' }, { by_path: 'never-listed', success: true }, 5] })).toEqual([
      { bay: 0, by_path: 'x', serial: null, success: false, elapsed_secs: 0, log_path: null, error: null },
      { bay: 0, by_path: 'never-listed', serial: null, success: true, elapsed_secs: 0, log_path: null, error: null },
    ]);
    expect(readResults('x')).toBeNull();
    expect(run([ev('nvme_farm_event', null)], flashing).state.phase).toBe('flashing');
  });
});
