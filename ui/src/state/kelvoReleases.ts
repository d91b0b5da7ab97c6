// The Kelvo releases as the back-end describes them, and the rules that turn
// them into the options the operator may download and write: which release
// is offered, in which order, which one is chosen, and why one cannot be used.
// Nothing here waits or keeps state.

// The distribution whose releases are the Kelvo installer.
export const KELVO_DISTRIBUTION = 'kelvo-lenovo';

export interface KelvoRelease {
  id: number;
  version: string;
  lts: boolean;
  draft: boolean;
  yanked: boolean;
  release_candidate: boolean;
  created_at: string;
}

export interface ReleaseImage {
  status: string;
  file_name: string;
  checksum: string;
  size_bytes: number;
}

export interface ReleaseOption {
  release: KelvoRelease;
  os: ReleaseImage | null;
  osError: string | null;
  cacheFileName: string;
  disabledReason: string | null;
  statusNote: string | null;
}

export interface DownloadLink {
  url: string;
  file_name: string;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

// A list answer: an empty body counts as an empty list.
function readList(answer: unknown, what: string): unknown[] {
  if (answer === '' || answer === null || answer === undefined) return [];
  if (!Array.isArray(answer)) throw new Error(`Vantry returned an unreadable list of ${what}.`);
  return answer;
}

// The one distribution named KELVO_DISTRIBUTION, whatever its letter case.
export function findKelvoDistribution(answer: unknown): { id: number; name: string } {
  const matching = readList(answer, 'distributions').filter((d) => {
    if (!isObject(d) || typeof d.name !== 'string') throw new Error('Vantry returned a distribution without a name.');
    return d.name.toLowerCase() === KELVO_DISTRIBUTION.toLowerCase();
  }) as Record<string, unknown>[];
  if (matching.length === 0) throw new Error(`The ${KELVO_DISTRIBUTION} distribution was not found in Vantry.`);
  if (matching.length > 1) throw new Error(`More than one ${KELVO_DISTRIBUTION} distribution was found in Vantry.`);
  const [d] = matching;
  if (!Number.isSafeInteger(d.id)) throw new Error(`The ${KELVO_DISTRIBUTION} distribution in Vantry has no id.`);
  return { id: d.id as number, name: d.name as string };
}

// A release record; its id names requests and the cache file, so it must be
// a whole number.
export function readRelease(answer: unknown): KelvoRelease {
  if (!isObject(answer) || !Number.isSafeInteger(answer.id) || (answer.id as number) < 0)
    throw new Error('Vantry returned a release without an id.');
  return {
    id: answer.id as number,
    version: text(answer.version),
    lts: answer.lts === true,
    draft: answer.draft === true,
    yanked: answer.yanked === true,
    release_candidate: answer.release_candidate === true,
    created_at: text(answer.created_at),
  };
}

export const readReleases = (answer: unknown): KelvoRelease[] => readList(answer, 'releases').map(readRelease);

// The answer of the LTS request: null (a 404) or an empty body means none.
export const readLtsRelease = (answer: unknown): KelvoRelease | null =>
  answer === null || answer === '' || answer === undefined ? null : readRelease(answer);

// A release image record, or why it could not be used. A "ready" record must
// name its file and checksum; other records are kept as they came, since
// their status alone rules them out.
export function readReleaseImage(answer: unknown): { os: ReleaseImage | null; osError: string | null } {
  if (answer === null || answer === undefined) return { os: null, osError: null };
  if (!isObject(answer)) return { os: null, osError: 'Vantry returned an unreadable image record.' };
  const status = text(answer.status);
  if (status === 'ready') {
    if (typeof answer.file_name !== 'string') return { os: null, osError: 'The image record has no file_name.' };
    if (typeof answer.checksum !== 'string') return { os: null, osError: 'The image record has no checksum.' };
  }
  const size = answer.size_bytes;
  return {
    os: {
      status,
      file_name: text(answer.file_name),
      checksum: text(answer.checksum),
      size_bytes: typeof size === 'number' && Number.isFinite(size) ? size : 0,
    },
    osError: null,
  };
}

// The cache file of a release: one release always maps to the same file.
export const cacheFileName = (releaseId: number) => `kelvo-release-${releaseId}.iso`;

export const isIsoName = (name: string) => name.toLowerCase().endsWith('.iso');

// Why an image cannot be downloaded and written; null when it can.
export function disabledReason(os: ReleaseImage | null, osError: string | null): string | null {
  if (osError !== null) return 'Image unavailable';
  if (!os) return 'No image';
  if (os.status === 'pending') return 'Image pending';
  if (os.status === 'failed') return 'Image failed';
  if (os.status !== 'ready') return 'Image unavailable';
  if (!isIsoName(os.file_name)) return 'Not an ISO';
  if (!/^[0-9a-fA-F]{64}$/.test(os.checksum.trim())) return 'Invalid checksum';
  return null;
}

export function statusNote(release: KelvoRelease): string | null {
  const notes = [
    release.draft && 'Draft',
    release.yanked && 'Yanked',
    release.release_candidate && 'Release candidate',
  ].filter((n): n is string => typeof n === 'string');
  return notes.length ? notes.join(', ') : null;
}

export function buildOption(release: KelvoRelease, image: { os: ReleaseImage | null; osError: string | null }): ReleaseOption {
  return {
    release,
    os: image.os,
    osError: image.osError,
    cacheFileName: cacheFileName(release.id),
    disabledReason: disabledReason(image.os, image.osError),
    statusNote: statusNote(release),
  };
}

export const isEligible = (option: ReleaseOption | null | undefined): option is ReleaseOption =>
  !!option && option.disabledReason === null;

// Developer mode offers every release, newest first; equal dates, or dates
// whose difference cannot be computed, put the higher id first.
export function orderCandidates(releases: KelvoRelease[]): KelvoRelease[] {
  return [...releases].sort((a, b) => {
    const newer = Date.parse(b.created_at) - Date.parse(a.created_at);
    return newer === 0 || Number.isNaN(newer) ? b.id - a.id : newer;
  });
}

// The option chosen after a load.
export function chooseOption(
  options: ReleaseOption[],
  preferredId: number | null | undefined,
  devMode: boolean,
  ltsId: number | null,
): ReleaseOption | null {
  const byId = (id: number | null | undefined) =>
    id === null || id === undefined ? undefined : options.find((o) => o.release.id === id);
  const preferred = byId(preferredId);
  if (isEligible(preferred)) return preferred;
  if (devMode) {
    const lts = byId(ltsId);
    if (isEligible(lts)) return lts;
    return options.find(isEligible) ?? null;
  }
  return isEligible(options[0]) ? options[0] : null;
}

// Why no release can be offered after a load, or null.
export function releasesErrorFor(devMode: boolean, options: ReleaseOption[], lts: KelvoRelease | null): string | null {
  if (!devMode) {
    if (!lts) return 'No LTS Kelvo release is currently available to flash.';
    const option = options.find((o) => o.release.id === lts.id);
    if (option && option.disabledReason !== null)
      return `The current LTS Kelvo release (${lts.version}) cannot be flashed: ${option.disabledReason}.`;
    return null;
  }
  if (options.length === 0) return 'No releases exist for the Kelvo distribution.';
  if (options.some(isEligible)) return null;
  const failed = options.find((o) => o.osError !== null);
  return failed
    ? `No eligible image was found. Vantry could not load image metadata: ${failed.osError}`
    : 'No Kelvo release has a ready ISO image.';
}

// The fresh download link of a release image.
export function readDownloadLink(answer: unknown): DownloadLink {
  if (!isObject(answer) || typeof answer.url !== 'string' || answer.url === '')
    throw new Error('Vantry did not return a download link for this release.');
  if (typeof answer.file_name !== 'string') throw new Error('Vantry returned a download link without a file_name.');
  if (!isIsoName(answer.file_name)) throw new Error('Vantry returned a download that is not an ISO image.');
  return { url: answer.url, file_name: answer.file_name };
}
