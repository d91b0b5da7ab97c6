// The Kelvo download state against a scripted back-end and station: the
// load, the choice, the cache check, the download, and the answers that a
// later request makes obsolete.
import { describe, expect, it, vi } from 'vitest';
import { KelvoDownloadStore, type KelvoEnvironment } from '../../src/state/kelvoDownloadStore';

const SUM = 'cd'.repeat(32);
const CACHE = '/home/op/.cache/maelo';

interface Held<T = unknown> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}
function held<T = unknown>(): Held<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

type Answer = unknown | ((args: Record<string, unknown>) => unknown);
class Fake {
  routes = new Map<string, Answer>();
  commands = new Map<string, Answer>();
  requests: { path: string; token: string; allowNotFound: boolean }[] = [];
  invokes: { cmd: string; args: Record<string, unknown> }[] = [];
  progress: ((p: unknown) => void) | null = null;
  // While set, frames wait in `frames` until the test draws them.
  holdFrames = false;
  frames: (() => void)[] = [];
  tokens = 0;
  env: KelvoEnvironment = {
    isAuthenticated: true,
    isLoading: false,
    devMode: false,
    getAccessTokenSilently: async () => `token-${++this.tokens}`,
  };
  store = new KelvoDownloadStore({
    vantryGet: async (path, token, allowNotFound = false) => {
      this.requests.push({ path, token, allowNotFound });
      if (allowNotFound && !this.routes.has(path)) return null;
      return this.answer(this.routes, path, {});
    },
    invoke: async <T,>(cmd: string, args: Record<string, unknown>) => {
      this.invokes.push({ cmd, args });
      return (await this.answer(this.commands, cmd, args)) as T;
    },
    listenProgress: (handler) => {
      this.progress = handler;
      return { ready: Promise.resolve(), stop: () => (this.progress = null) };
    },
    nextFrame: (draw) => (this.holdFrames ? void this.frames.push(draw) : draw()),
  });
  constructor(devMode = false) {
    this.env.devMode = devMode;
    this.store.setEnvironment(this.env);
    this.store.start();
    this.routes.set('/distributions', [{ id: 9, name: 'kelvo-lenovo' }]);
  }
  private async answer(table: Map<string, Answer>, key: string, args: Record<string, unknown>) {
    if (!table.has(key)) throw new Error(`Request failed with status code 404`);
    const a = table.get(key);
    const v = typeof a === 'function' ? (a as (args: Record<string, unknown>) => unknown)(args) : a;
    const r = await v;
    if (r instanceof Error) throw r;
    return r;
  }
  get state() {
    return this.store.getSnapshot();
  }
  release(id: number, over: Record<string, unknown> = {}) {
    return { id, version: `2.${id}`, lts: false, draft: false, yanked: false, release_candidate: false, created_at: `2026-01-${10 + id}T00:00:00Z`, ...over };
  }
  ready(id: number, over: Record<string, unknown> = {}) {
    this.routes.set(`/releases/${id}/os`, { status: 'ready', file_name: `kelvo-${id}.iso`, checksum: SUM, size_bytes: 4096, ...over });
  }
  cache(id: number, status: { up_to_date: boolean; cached: boolean }) {
    this.commands.set('check_kelvo_iso_update', { ...status, iso_path: `${CACHE}/kelvo-release-${id}.iso` });
  }
  emitProgress(downloaded: number, total: number, bytes_per_sec: number, file_name: string) {
    this.progress?.({ downloaded, total, bytes_per_sec, file_name });
  }
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

describe('loading the releases', () => {
  it('outside developer mode offers the current LTS release alone and checks its image', async () => {
    const f = new Fake();
    f.routes.set('/distributions/9/releases/lts', f.release(3, { lts: true }));
    f.ready(3);
    f.cache(3, { up_to_date: true, cached: true });
    await f.store.loadKelvoReleases();
    expect(f.requests.map((r) => `${r.path} ${r.allowNotFound}`)).toEqual([
      '/distributions false',
      '/distributions/9/releases/lts true',
      '/releases/3/os true',
    ]);
    expect(new Set(f.requests.map((r) => r.token))).toEqual(new Set(['token-1']));
    expect(f.invokes).toEqual([{ cmd: 'check_kelvo_iso_update', args: { expectedChecksum: SUM, fileName: 'kelvo-release-3.iso' } }]);
    expect(f.state).toMatchObject({
      selectedReleaseId: 3,
      currentLtsReleaseId: 3,
      updateStatus: 'up-to-date',
      phase: 'ready',
      isoPath: `${CACHE}/kelvo-release-3.iso`,
      releasesLoading: false,
      releasesError: null,
    });
    expect(f.state.selectedRelease?.cacheFileName).toBe('kelvo-release-3.iso');
  });

  it.each<[string, (f: Fake) => void, Record<string, unknown>]>([
    ['no LTS release (404)', () => {}, { releaseOptions: [], updateStatus: 'idle', releasesError: 'No LTS Kelvo release is currently available to flash.', releasesFailed: false }],
    ['the LTS image pending', (f) => {
      f.routes.set('/distributions/9/releases/lts', f.release(3, { lts: true, version: '2.3.1' }));
      f.ready(3, { status: 'pending' });
    }, { selectedReleaseId: null, updateStatus: 'idle', releasesError: 'The current LTS Kelvo release (2.3.1) cannot be flashed: Image pending.', releasesFailed: false }],
    ['a failing distribution list', (f) => f.routes.set('/distributions', new Error('storage offline')),
      { releaseOptions: [], selectedReleaseId: null, releasesError: 'storage offline', releasesFailed: true }],
    ['no token', (f) => (f.env.getAccessTokenSilently = () => Promise.reject(new Error('Login required'))),
      { releaseOptions: [], releasesError: 'Login required', releasesFailed: true }],
    ['a failing LTS request', (f) => f.routes.set('/distributions/9/releases/lts', new Error('Network Error')),
      { releaseOptions: [], releasesError: 'Network Error', releasesFailed: true }],
    ['no Kelvo distribution in the answer', (f) => f.routes.set('/distributions', [{ id: 8, name: 'maelo-core' }]),
      { releasesError: 'The kelvo-lenovo distribution was not found in Vantry.', releasesFailed: false }],
  ])('%s', async (_, arrange, expected) => {
    const f = new Fake();
    arrange(f);
    await f.store.loadKelvoReleases();
    expect(f.state).toMatchObject({ ...expected, releasesLoading: false, phase: 'idle', isoPath: null });
    expect(f.invokes).toEqual([]);
  });

  it('a load that failed on its request is tried again until the back-end answers; a signed-out station stops trying', async () => {
    vi.useFakeTimers();
    try {
      const f = new Fake();
      f.routes.set('/distributions', new Error('storage offline'));
      await f.store.loadKelvoReleases();
      expect(f.state).toMatchObject({ releasesFailed: true, releasesError: 'storage offline' });
      await vi.advanceTimersByTimeAsync(5000);
      expect(f.requests.filter((r) => r.path === '/distributions')).toHaveLength(2);
      f.routes.set('/distributions', [{ id: 9, name: 'kelvo-lenovo' }]);
      f.routes.set('/distributions/9/releases/lts', f.release(3, { lts: true }));
      f.ready(3);
      f.cache(3, { up_to_date: false, cached: false });
      await vi.advanceTimersByTimeAsync(5000);
      expect(f.state).toMatchObject({ releasesFailed: false, releasesError: null, selectedReleaseId: 3 });
      await vi.advanceTimersByTimeAsync(20000);
      expect(f.requests.filter((r) => r.path === '/distributions')).toHaveLength(3);
      // Signed out while failing: no more tries.
      f.routes.set('/distributions', new Error('storage offline'));
      await f.store.loadKelvoReleases();
      f.env.isAuthenticated = false;
      f.store.onEnvironmentChange();
      await vi.advanceTimersByTimeAsync(20000);
      expect(f.requests.filter((r) => r.path === '/distributions')).toHaveLength(4);
      expect(f.state.releasesFailed).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });

  it('in developer mode offers every release newest first and prefers the current LTS', async () => {
    const f = new Fake(true);
    f.routes.set('/distributions/9/releases', [f.release(1), f.release(2, { lts: true }), f.release(4), f.release(3, { created_at: f.release(4).created_at })]);
    f.routes.set('/distributions/9/releases/lts', f.release(2, { lts: true }));
    for (const id of [1, 2, 3]) f.ready(id);
    f.routes.set('/releases/4/os', new Error('timeout of 15000ms exceeded'));
    f.cache(2, { up_to_date: false, cached: false });
    await f.store.loadKelvoReleases();
    expect(f.state.releaseOptions.map((o) => [o.release.id, o.disabledReason, o.osError])).toEqual([
      [4, 'Image unavailable', 'timeout of 15000ms exceeded'],
      [3, null, null],
      [2, null, null],
      [1, null, null],
    ]);
    expect(f.state).toMatchObject({ selectedReleaseId: 2, updateStatus: 'not-downloaded', phase: 'idle', releasesError: null });
    expect(f.tokens).toBe(1);

    // A refresh that prefers a release keeps it while it stays eligible.
    await f.store.loadKelvoReleases(3);
    expect(f.state.selectedReleaseId).toBe(3);
    f.ready(3, { status: 'failed' });
    await f.store.loadKelvoReleases(3);
    expect(f.state.selectedReleaseId).toBe(2);
    expect(f.tokens).toBe(3);
  });

  it('drops the answers of a load that a later load replaced', async () => {
    const f = new Fake();
    const first = held();
    f.routes.set('/distributions', () => first.promise);
    const older = f.store.loadKelvoReleases();
    await settle();
    expect(f.requests).toHaveLength(1);
    f.routes.set('/distributions', [{ id: 9, name: 'kelvo-lenovo' }]);
    f.routes.set('/distributions/9/releases/lts', f.release(5, { lts: true }));
    f.ready(5);
    f.cache(5, { up_to_date: false, cached: true });
    await f.store.loadKelvoReleases();
    expect(f.state).toMatchObject({ selectedReleaseId: 5, updateStatus: 'update-available', releasesLoading: false });
    first.reject(new Error('late failure'));
    await older;
    expect(f.state).toMatchObject({ selectedReleaseId: 5, updateStatus: 'update-available', releasesError: null });
  });

  it('a failing cache check does not fail the load', async () => {
    const f = new Fake();
    f.routes.set('/distributions/9/releases/lts', f.release(3, { lts: true }));
    f.ready(3);
    f.commands.set('check_kelvo_iso_update', new Error('HOME environment variable not set'));
    await f.store.loadKelvoReleases();
    expect(f.state).toMatchObject({ selectedReleaseId: 3, updateStatus: 'error', updateError: 'HOME environment variable not set', releasesError: null, phase: 'idle' });
  });
});

// A signed-in station with release 3 chosen and its image not yet cached.
async function chosen(devMode = false) {
  const f = new Fake(devMode);
  f.routes.set('/distributions/9/releases', [f.release(3, { lts: true }), f.release(4)]);
  f.routes.set('/distributions/9/releases/lts', f.release(3, { lts: true }));
  f.ready(3);
  f.ready(4);
  f.cache(3, { up_to_date: false, cached: false });
  await f.store.loadKelvoReleases();
  f.routes.set('/releases/3/os/download', { url: 'https://cdn.example/k.iso?sig=s3cr3t', file_name: 'kelvo-3.iso' });
  f.routes.set('/releases/4/os/download', { url: 'https://cdn.example/k4.iso', file_name: 'kelvo-4.iso' });
  return f;
}

describe('downloading the image', () => {
  it('asks for a fresh link with a fresh token, follows its own progress and ends ready', async () => {
    const f = await chosen();
    const download = held<string>();
    f.commands.set('download_kelvo_iso', () => download.promise);
    const done = f.store.downloadIso();
    expect(f.state).toMatchObject({ phase: 'downloading', downloadProgress: 0, downloadSpeed: 0, errorMessage: null });
    await settle();
    expect(f.requests.at(-1)).toEqual({ path: '/releases/3/os/download', token: 'token-2', allowNotFound: false });
    expect(f.invokes.at(-1)).toEqual({
      cmd: 'download_kelvo_iso',
      args: { url: 'https://cdn.example/k.iso?sig=s3cr3t', expectedChecksum: SUM, fileName: 'kelvo-release-3.iso' },
    });
    f.emitProgress(37, 100, 12582912, 'kelvo-release-3.iso');
    expect(f.state).toMatchObject({ downloadProgress: 37, downloadSpeed: 12582912 });
    f.emitProgress(90, 100, 5, 'kelvo-release-4.iso');
    f.emitProgress(50, 0, 7, 'kelvo-release-3.iso');
    expect(f.state).toMatchObject({ downloadProgress: 37, downloadSpeed: 7 });
    download.resolve(`${CACHE}/kelvo-release-3.iso`);
    await done;
    expect(f.state).toMatchObject({ phase: 'ready', isoPath: `${CACHE}/kelvo-release-3.iso`, updateStatus: 'up-to-date', downloadProgress: 100, downloadSpeed: 0 });
    f.emitProgress(10, 100, 9, 'kelvo-release-3.iso');
    expect(f.state.downloadProgress).toBe(100);
  });

  it('draws the reports of one frame once, with the latest figures, and never over the outcome', async () => {
    const f = await chosen();
    const download = held<string>();
    f.commands.set('download_kelvo_iso', () => download.promise);
    const done = f.store.downloadIso();
    await settle();
    f.holdFrames = true;
    let draws = 0;
    f.store.subscribe(() => draws++);
    f.emitProgress(10, 100, 1, 'kelvo-release-3.iso');
    f.emitProgress(20, 100, 2, 'kelvo-release-3.iso');
    f.emitProgress(30, 0, 3, 'kelvo-release-3.iso');
    expect(f.frames).toHaveLength(1);
    expect(f.state).toMatchObject({ downloadProgress: 0, downloadSpeed: 0 });
    f.frames.shift()!();
    expect(draws).toBe(1);
    expect(f.state).toMatchObject({ downloadProgress: 20, downloadSpeed: 3 });
    // A frame still due when the download ends draws nothing.
    f.emitProgress(60, 100, 4, 'kelvo-release-3.iso');
    download.resolve(`${CACHE}/kelvo-release-3.iso`);
    await done;
    for (const frame of f.frames.splice(0)) frame();
    expect(f.state).toMatchObject({ phase: 'ready', downloadProgress: 100, downloadSpeed: 0 });
  });

  it.each<[string, (f: Fake) => void, string]>([
    ['the link request fails', (f) => f.routes.set('/releases/3/os/download', new Error('Request failed with status code 404')),
      'Could not get a fresh download link from Vantry: Request failed with status code 404'],
    ['the link has no url', (f) => f.routes.set('/releases/3/os/download', { file_name: 'k.iso' }), 'Vantry did not return a download link for this release.'],
    ['the link names no ISO', (f) => f.routes.set('/releases/3/os/download', { url: 'https://x/k', file_name: 'k.zip' }),
      'Vantry returned a download that is not an ISO image.'],
    ['no token', (f) => (f.env.getAccessTokenSilently = () => Promise.reject(new Error('Missing Refresh Token'))), 'Missing Refresh Token'],
    ['the station refuses the link', (f) => f.commands.set('download_kelvo_iso', () => Promise.reject('Image download request failed: Unsupported protocol')),
      'Image download request failed: Unsupported protocol'],
  ])('fails when %s', async (_, arrange, text) => {
    const f = await chosen();
    arrange(f);
    await f.store.downloadIso();
    expect(f.state).toMatchObject({ phase: 'error', errorMessage: text, isoPath: null, updateStatus: 'not-downloaded' });
    if (!text.startsWith('Image download')) expect(f.invokes.some((c) => c.cmd === 'download_kelvo_iso')).toBe(false);
  });

  it('a failed forced re-download keeps the verified image', async () => {
    const f = await chosen();
    f.cache(3, { up_to_date: true, cached: true });
    await f.store.loadKelvoReleases(3);
    expect(f.state).toMatchObject({ phase: 'ready', updateStatus: 'up-to-date' });
    f.commands.set('download_kelvo_iso', () => Promise.reject('Downloaded image checksum mismatch (expected a, got b). The incomplete image was removed.'));
    await f.store.downloadIso();
    expect(f.state).toMatchObject({
      phase: 'error',
      errorMessage: 'Downloaded image checksum mismatch (expected a, got b). The incomplete image was removed.',
      isoPath: `${CACHE}/kelvo-release-3.iso`,
      updateStatus: 'up-to-date',
    });
  });

  it('refuses a second press, loads, selections and the reset while it runs', async () => {
    const f = await chosen(true);
    const download = held<string>();
    f.commands.set('download_kelvo_iso', () => download.promise);
    const first = f.store.downloadIso();
    await f.store.downloadIso();
    f.store.selectRelease(4);
    await f.store.loadKelvoReleases();
    f.env.isAuthenticated = false;
    f.store.onEnvironmentChange();
    await settle();
    expect(f.state).toMatchObject({ phase: 'downloading', selectedReleaseId: 3 });
    expect(f.invokes.filter((c) => c.cmd === 'download_kelvo_iso')).toHaveLength(1);
    expect(f.requests.filter((r) => r.path === '/distributions')).toHaveLength(1);
    // Signed out meanwhile: the outcome is shown, and no reset follows its end.
    download.resolve(`${CACHE}/kelvo-release-3.iso`);
    await first;
    expect(f.state).toMatchObject({ phase: 'ready', selectedReleaseId: 3, releaseOptions: expect.any(Array) });
    expect(f.state.releaseOptions).toHaveLength(2);
    // The next change of the sign-in state resets, keeping the download's figures.
    f.store.onEnvironmentChange();
    expect(f.state).toMatchObject({ phase: 'idle', releaseOptions: [], selectedReleaseId: null, isoPath: null, updateStatus: 'idle', downloadProgress: 100 });
  });

  it('a cache check in flight when the download starts drops its answer', async () => {
    const f = await chosen(true);
    const check = held();
    f.commands.set('check_kelvo_iso_update', () => check.promise);
    f.store.selectRelease(4);
    expect(f.state.updateStatus).toBe('checking');
    f.commands.set('download_kelvo_iso', () => new Promise(() => {}));
    void f.store.downloadIso();
    check.resolve({ up_to_date: true, cached: true, iso_path: `${CACHE}/kelvo-release-4.iso` });
    await settle();
    expect(f.state).toMatchObject({ phase: 'downloading', updateStatus: 'checking', isoPath: null });
  });

  it.each<[string, boolean, Record<string, unknown>, boolean]>([
    ['outside developer mode, a release that is not LTS', false, { lts: false }, false],
    ['in developer mode, any eligible release', true, { lts: false }, true],
    ['outside developer mode, the LTS release', false, { lts: true }, true],
  ])('%s', async (_, devMode, flags, starts) => {
    const f = new Fake(devMode);
    f.routes.set('/distributions/9/releases', [f.release(6, flags)]);
    f.routes.set('/distributions/9/releases/lts', f.release(6, flags));
    f.ready(6);
    f.cache(6, { up_to_date: false, cached: false });
    await f.store.loadKelvoReleases();
    f.routes.set('/releases/6/os/download', { url: 'https://x/k.iso', file_name: 'k.iso' });
    f.commands.set('download_kelvo_iso', `${CACHE}/kelvo-release-6.iso`);
    await f.store.downloadIso();
    expect(f.state.phase).toBe(starts ? 'ready' : 'idle');
  });
});

describe('selection and reset', () => {
  it('selecting clears the last download outcome and checks the new choice', async () => {
    const f = await chosen(true);
    f.commands.set('download_kelvo_iso', () => Promise.reject('Image download failed with status 403 Forbidden. Request a new download link and try again.'));
    await f.store.downloadIso();
    expect(f.state.phase).toBe('error');
    f.cache(4, { up_to_date: true, cached: true });
    f.store.selectRelease(4);
    expect(f.state).toMatchObject({ selectedReleaseId: 4, phase: 'idle', errorMessage: null, downloadProgress: 0, updateStatus: 'checking' });
    await settle();
    expect(f.state).toMatchObject({ phase: 'ready', isoPath: `${CACHE}/kelvo-release-4.iso` });
    f.store.selectRelease(77);
    expect(f.state.selectedReleaseId).toBe(4);
  });

  it('a sign-out resets but keeps the last download figures and error', async () => {
    const f = await chosen();
    f.commands.set('download_kelvo_iso', () => Promise.reject('boom'));
    await f.store.downloadIso();
    f.env.isAuthenticated = false;
    f.store.onEnvironmentChange();
    expect(f.state).toMatchObject({ phase: 'idle', errorMessage: 'boom', releaseOptions: [], selectedReleaseId: null, releasesLoading: false });
    await f.store.loadKelvoReleases();
    expect(f.requests.filter((r) => r.path === '/distributions')).toHaveLength(1);
    f.env.isLoading = true;
    f.env.isAuthenticated = true;
    f.store.onEnvironmentChange();
    expect(f.requests.filter((r) => r.path === '/distributions')).toHaveLength(1);
  });

  it('a reset drops the answer of a load in flight', async () => {
    const f = new Fake();
    const lts = held();
    f.routes.set('/distributions/9/releases/lts', () => lts.promise);
    const load = f.store.loadKelvoReleases();
    await settle();
    f.env.isAuthenticated = false;
    f.store.onEnvironmentChange();
    lts.resolve(f.release(3, { lts: true }));
    f.ready(3);
    await load;
    expect(f.state).toMatchObject({ releaseOptions: [], releasesLoading: false, updateStatus: 'idle' });
    expect(f.invokes).toEqual([]);
  });
});
