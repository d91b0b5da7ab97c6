// The Kelvo download state without React: the release load, the choice, the
// cache check and the download, with the two numbers that drop answers of a
// superseded request. It lives as long as the loaded UI, so a download goes
// on while the operator moves between pages.
import { errorText } from '../bridge/bridge';
import { LIST_REFRESH_MS } from './queryClient';
import {
  buildOption,
  chooseOption,
  findKelvoDistribution,
  isEligible,
  orderCandidates,
  readDownloadLink,
  readLtsRelease,
  readReleaseImage,
  readReleases,
  releasesErrorFor,
  type ReleaseOption,
} from './kelvoReleases';

export type KelvoDownloadPhase = 'idle' | 'downloading' | 'ready' | 'error';
export type KelvoUpdateStatus = 'idle' | 'checking' | 'up-to-date' | 'update-available' | 'not-downloaded' | 'error';

export interface KelvoDownloadState {
  phase: KelvoDownloadPhase;
  downloadProgress: number;
  downloadSpeed: number;
  isoPath: string | null;
  errorMessage: string | null;
  updateStatus: KelvoUpdateStatus;
  updateError: string | null;
  releaseOptions: ReleaseOption[];
  selectedReleaseId: number | null;
  selectedRelease: ReleaseOption | null;
  currentLtsReleaseId: number | null;
  releasesLoading: boolean;
  releasesError: string | null;
  // The last load failed on its way to the back-end (not on what it read):
  // `releasesError` is the failure text, and the load is tried again.
  releasesFailed: boolean;
}

export const INITIAL_KELVO_STATE: KelvoDownloadState = {
  phase: 'idle',
  downloadProgress: 0,
  downloadSpeed: 0,
  isoPath: null,
  errorMessage: null,
  updateStatus: 'idle',
  updateError: null,
  releaseOptions: [],
  selectedReleaseId: null,
  selectedRelease: null,
  currentLtsReleaseId: null,
  releasesLoading: false,
  releasesError: null,
  releasesFailed: false,
};

// The answer of the cache check.
export interface KelvoIsoStatus {
  up_to_date: boolean;
  cached: boolean;
  iso_path: string;
}

export interface KelvoDownloadDeps {
  vantryGet(path: string, token: string, allowNotFound?: boolean): Promise<unknown>;
  invoke<T>(cmd: string, args: Record<string, unknown>): Promise<T>;
  // Registers the progress listener; `ready` settles once it is in place.
  listenProgress(handler: (payload: unknown) => void): { ready: Promise<void>; stop(): void };
  // Runs `draw` before the window's next frame; without it progress is drawn
  // as it comes.
  nextFrame?(draw: () => void): void;
}

// What the store reads of sign-in and developer mode, as last rendered.
export interface KelvoEnvironment {
  isAuthenticated: boolean;
  isLoading: boolean;
  devMode: boolean;
  getAccessTokenSilently(): Promise<string>;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;

export class KelvoDownloadStore {
  private state = INITIAL_KELVO_STATE;
  private readonly subscribers = new Set<() => void>();
  private env: KelvoEnvironment = {
    isAuthenticated: false,
    isLoading: true,
    devMode: false,
    getAccessTokenSilently: () => Promise.reject(new Error('Not signed in')),
  };
  private loadNumber = 0;
  private checkNumber = 0;
  // The cache file of the download that runs, set before its first wait.
  private running: string | null = null;
  private progressReady: Promise<void> = Promise.resolve();
  private reloadTimer: ReturnType<typeof setTimeout> | null = null;
  // Progress received since the last frame, drawn once at the next one.
  private pendingProgress: Partial<KelvoDownloadState> | null = null;

  constructor(private readonly deps: KelvoDownloadDeps) {}

  subscribe = (fn: () => void) => {
    this.subscribers.add(fn);
    return () => void this.subscribers.delete(fn);
  };
  getSnapshot = () => this.state;

  setEnvironment(env: KelvoEnvironment) {
    this.env = env;
  }

  // Listens to the station's progress reports until the returned stop.
  start(): () => void {
    const sub = this.deps.listenProgress((payload) => this.onProgress(payload));
    this.progressReady = sub.ready;
    return () => {
      sub.stop();
      this.cancelReload();
    };
  }

  // Run once developer mode is known and again whenever the sign-in state,
  // the developer flag or the token supply changes.
  onEnvironmentChange() {
    const { isAuthenticated, isLoading } = this.env;
    if (isLoading) return;
    if (isAuthenticated) {
      void this.loadKelvoReleases();
      return;
    }
    if (this.running !== null) return;
    this.cancelReload();
    this.loadNumber++;
    this.checkNumber++;
    this.update({
      releasesFailed: false,
      releaseOptions: [],
      selectedReleaseId: null,
      currentLtsReleaseId: null,
      isoPath: null,
      updateError: null,
      releasesError: null,
      updateStatus: 'idle',
      releasesLoading: false,
      phase: 'idle',
    });
  }

  private cancelReload() {
    if (this.reloadTimer !== null) clearTimeout(this.reloadTimer);
    this.reloadTimer = null;
  }

  loadKelvoReleases = async (preferredId?: number | null): Promise<void> => {
    if (!this.env.isAuthenticated || this.running !== null) return;
    this.cancelReload();
    const load = ++this.loadNumber;
    this.checkNumber++;
    this.update({ releasesLoading: true, releasesError: null, releasesFailed: false, updateError: null, isoPath: null, updateStatus: 'idle', phase: 'idle' });
    const { devMode, getAccessTokenSilently } = this.env;
    const get = this.deps.vantryGet;
    // Whether the failure, if any, is a request's rather than a reader's.
    let requestFailed = false;
    const request = <T,>(call: Promise<T>) =>
      call.catch((error: unknown) => {
        requestFailed = true;
        throw error;
      });
    try {
      // One token serves the whole series of requests of this load.
      const token = await request(getAccessTokenSilently());
      const distribution = findKelvoDistribution(await request(get('/distributions', token)));
      const [all, ltsAnswer] = await Promise.all([
        devMode ? request(get(`/distributions/${distribution.id}/releases`, token)) : null,
        request(get(`/distributions/${distribution.id}/releases/lts`, token, true)),
      ]);
      const lts = readLtsRelease(ltsAnswer);
      const candidates = devMode ? orderCandidates(readReleases(all)) : lts ? [lts] : [];
      const options = await Promise.all(
        candidates.map(async (release) => {
          try {
            return buildOption(release, readReleaseImage(await get(`/releases/${release.id}/os`, token, true)));
          } catch (error) {
            return buildOption(release, { os: null, osError: errorText(error) });
          }
        }),
      );
      if (load !== this.loadNumber) return;
      const chosen = chooseOption(options, preferredId, devMode, lts?.id ?? null);
      this.update({
        releaseOptions: options,
        currentLtsReleaseId: lts?.id ?? null,
        selectedReleaseId: chosen?.release.id ?? null,
        isoPath: null,
        updateStatus: chosen ? 'checking' : 'idle',
        releasesError: releasesErrorFor(devMode, options, lts),
        releasesFailed: false,
      });
      if (chosen) await this.checkCache(chosen);
    } catch (error) {
      if (load !== this.loadNumber) return;
      this.checkNumber++;
      this.update({
        releaseOptions: [],
        selectedReleaseId: null,
        currentLtsReleaseId: null,
        isoPath: null,
        updateStatus: 'idle',
        phase: 'idle',
        releasesError: errorText(error),
        releasesFailed: requestFailed,
      });
      if (requestFailed) this.reloadTimer = setTimeout(() => void this.loadKelvoReleases(preferredId), LIST_REFRESH_MS);
    } finally {
      if (load === this.loadNumber) this.update({ releasesLoading: false });
    }
  };

  selectRelease = (id: number) => {
    if (this.running !== null) return;
    const option = this.state.releaseOptions.find((o) => o.release.id === id);
    if (!isEligible(option)) return;
    this.update({ selectedReleaseId: id, phase: 'idle', errorMessage: null, downloadProgress: 0, downloadSpeed: 0 });
    void this.checkCache(option);
  };

  downloadIso = async (): Promise<void> => {
    const option = this.state.selectedRelease;
    if (!option?.os || !isEligible(option) || (!this.env.devMode && !option.release.lts) || this.running !== null) return;
    const expectedChecksum = option.os.checksum;
    const fileName = option.cacheFileName;
    // Before any wait: a second press is refused and a check in flight drops its answer.
    this.running = fileName;
    this.checkNumber++;
    this.update({ phase: 'downloading', downloadProgress: 0, downloadSpeed: 0, errorMessage: null });
    try {
      const token = await this.env.getAccessTokenSilently();
      let answer: unknown;
      try {
        answer = await this.deps.vantryGet(`/releases/${option.release.id}/os/download`, token);
      } catch (error) {
        throw new Error(`Could not get a fresh download link from Vantry: ${errorText(error)}`);
      }
      const link = readDownloadLink(answer);
      await this.progressReady;
      const path = await this.deps.invoke<unknown>('download_kelvo_iso', { url: link.url, expectedChecksum, fileName });
      if (typeof path !== 'string') throw new Error('The station did not return the path of the downloaded image.');
      this.pendingProgress = null;
      this.update({ isoPath: path, updateStatus: 'up-to-date', downloadProgress: 100, downloadSpeed: 0, phase: 'ready' });
    } catch (error) {
      // A verified image of an earlier download stays usable.
      this.pendingProgress = null;
      this.update({ errorMessage: errorText(error), phase: 'error' });
    } finally {
      this.running = null;
    }
  };

  private async checkCache(option: ReleaseOption) {
    if (!option.os || !isEligible(option) || option.cacheFileName === this.running) return;
    const check = ++this.checkNumber;
    this.update({ updateStatus: 'checking', updateError: null, isoPath: null });
    try {
      const status = await this.deps.invoke<KelvoIsoStatus>('check_kelvo_iso_update', {
        expectedChecksum: option.os.checksum,
        fileName: option.cacheFileName,
      });
      if (check !== this.checkNumber) return;
      const cached = isObject(status) && status.cached === true;
      const current = cached && status.up_to_date === true && typeof status.iso_path === 'string';
      this.update({
        isoPath: current ? status.iso_path : null,
        phase: current ? 'ready' : 'idle',
        updateStatus: !cached ? 'not-downloaded' : current ? 'up-to-date' : 'update-available',
      });
    } catch (error) {
      if (check === this.checkNumber) this.update({ updateError: errorText(error), updateStatus: 'error', phase: 'idle' });
    }
  }

  private onProgress(payload: unknown) {
    if (this.running === null || !isObject(payload) || payload.file_name !== this.running) return;
    const { downloaded, total, bytes_per_sec } = payload;
    const patch: Partial<KelvoDownloadState> = {};
    if (typeof bytes_per_sec === 'number') patch.downloadSpeed = bytes_per_sec;
    if (typeof total === 'number' && total > 0 && typeof downloaded === 'number')
      patch.downloadProgress = Math.min(100, Math.max(0, (downloaded / total) * 100));
    const nextFrame = this.deps.nextFrame;
    if (!nextFrame) {
      this.update(patch);
      return;
    }
    // Reports that come faster than frames are drawn as one: the latest.
    const scheduled = this.pendingProgress !== null;
    this.pendingProgress = { ...this.pendingProgress, ...patch };
    if (scheduled) return;
    const file = this.running;
    nextFrame(() => {
      const pending = this.pendingProgress;
      this.pendingProgress = null;
      if (pending && this.running === file) this.update(pending);
    });
  }

  // Every change is made on the latest state.
  private update(patch: Partial<KelvoDownloadState>) {
    const next = { ...this.state, ...patch };
    next.selectedRelease = next.releaseOptions.find((o) => o.release.id === next.selectedReleaseId) ?? null;
    this.state = next;
    for (const fn of [...this.subscribers]) fn();
  }
}
