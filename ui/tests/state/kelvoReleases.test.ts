import { describe, expect, it } from 'vitest';
import {
  buildOption,
  chooseOption,
  disabledReason,
  findKelvoDistribution,
  orderCandidates,
  readDownloadLink,
  readLtsRelease,
  readReleaseImage,
  readReleases,
  releasesErrorFor,
  statusNote,
  type KelvoRelease,
  type ReleaseImage,
} from '../../src/state/kelvoReleases';

const SUM = 'ab'.repeat(32);
const image = (over: Partial<ReleaseImage> = {}): ReleaseImage => ({
  status: 'ready',
  file_name: 'kelvo.iso',
  checksum: SUM,
  size_bytes: 1024,
  ...over,
});
const release = (id: number, over: Partial<KelvoRelease> = {}): KelvoRelease => ({
  id,
  version: `1.${id}`,
  lts: false,
  draft: false,
  yanked: false,
  release_candidate: false,
  created_at: '2026-01-01T00:00:00Z',
  ...over,
});
const option = (id: number, img: ReleaseImage | null = image(), osError: string | null = null, over: Partial<KelvoRelease> = {}) =>
  buildOption(release(id, over), { os: img, osError });

describe('why an image cannot be used', () => {
  it.each<[string, ReleaseImage | null, string | null, string | null]>([
    ['a ready ISO', image(), null, null],
    ['a failed load, whatever the record', image(), 'timeout of 15000ms exceeded', 'Image unavailable'],
    ['no record', null, null, 'No image'],
    ['pending', image({ status: 'pending' }), null, 'Image pending'],
    ['failed', image({ status: 'failed' }), null, 'Image failed'],
    ['another status', image({ status: 'building' }), null, 'Image unavailable'],
    ['no status', image({ status: '' }), null, 'Image unavailable'],
    ['status before name: pending .img', image({ status: 'pending', file_name: 'k.img' }), null, 'Image pending'],
    ['an .img file', image({ file_name: 'kelvo.img' }), null, 'Not an ISO'],
    ['name before checksum', image({ file_name: 'kelvo.img', checksum: 'x' }), null, 'Not an ISO'],
    ['upper-case ISO, upper-case digits and a line break', image({ file_name: 'KELVO.ISO', checksum: `${SUM.toUpperCase()}\n` }), null, null],
    ['surrounding blanks', image({ checksum: `  ${SUM} ` }), null, null],
    ['63 digits', image({ checksum: SUM.slice(1) }), null, 'Invalid checksum'],
    ['65 digits', image({ checksum: `${SUM}a` }), null, 'Invalid checksum'],
    ['a non-hex digit', image({ checksum: `${SUM.slice(1)}g` }), null, 'Invalid checksum'],
    ['an inner blank', image({ checksum: `${SUM.slice(0, 32)} ${SUM.slice(32)}` }), null, 'Invalid checksum'],
  ])('%s', (_, img, osError, reason) => {
    expect(disabledReason(img, osError)).toBe(reason);
  });

  it.each<[string, unknown, string | null, string | null]>([
    ['404: no record', null, null, 'No image'],
    ['a ready record without file_name', { status: 'ready', checksum: SUM, size_bytes: 1 }, 'The image record has no file_name.', 'Image unavailable'],
    ['a ready record without checksum', { status: 'ready', file_name: 'a.iso' }, 'The image record has no checksum.', 'Image unavailable'],
    ['a pending record without either', { status: 'pending' }, null, 'Image pending'],
    ['a record without status', { file_name: 'a.iso', checksum: SUM }, null, 'Image unavailable'],
    ['an HTML page', '<html>', 'Vantry returned an unreadable image record.', 'Image unavailable'],
  ])('read from the answer: %s', (_, answer, osError, reason) => {
    const read = readReleaseImage(answer);
    expect(read.osError).toBe(osError);
    expect(buildOption(release(1), read).disabledReason).toBe(reason);
  });

  it('keeps a size that is not a number as 0 and names the cache file by id', () => {
    const read = readReleaseImage({ status: 'ready', file_name: 'a.iso', checksum: SUM, size_bytes: '12' });
    expect(read.os?.size_bytes).toBe(0);
    expect(buildOption(release(42), read).cacheFileName).toBe('kelvo-release-42.iso');
  });
});

describe('status notes', () => {
  it.each<[Partial<KelvoRelease>, string | null]>([
    [{}, null],
    [{ draft: true }, 'Draft'],
    [{ yanked: true }, 'Yanked'],
    [{ release_candidate: true }, 'Release candidate'],
    [{ release_candidate: true, draft: true }, 'Draft, Release candidate'],
    [{ draft: true, yanked: true, release_candidate: true }, 'Draft, Yanked, Release candidate'],
    [{ lts: true }, null],
  ])('%o gives %s', (flags, note) => {
    expect(statusNote(release(1, flags))).toBe(note);
  });

  it('reads only true as true', () => {
    expect(readReleases([{ id: 3, version: '3', draft: 'yes', lts: 1 }])[0]).toMatchObject({ draft: false, lts: false });
  });
});

describe('option order in developer mode', () => {
  it.each<[string, KelvoRelease[], number[]]>([
    ['newest first', [release(1, { created_at: '2026-01-01T00:00:00Z' }), release(2, { created_at: '2026-03-01T00:00:00Z' }), release(3, { created_at: '2026-02-01T00:00:00Z' })], [2, 3, 1]],
    ['equal dates: higher id first', [release(5), release(9), release(7)], [9, 7, 5]],
    ['equal instants written differently', [release(1, { created_at: '2026-01-01T01:00:00+01:00' }), release(2, { created_at: '2026-01-01T00:00:00Z' })], [2, 1]],
    ['an unreadable date falls back to the id', [release(4, { created_at: 'soon' }), release(8, { created_at: '2020-01-01T00:00:00Z' })], [8, 4]],
    ['no dates at all', [release(2, { created_at: '' }), release(11, { created_at: '' })], [11, 2]],
  ])('%s', (_, list, ids) => {
    expect(orderCandidates(list).map((r) => r.id)).toEqual(ids);
  });
});

describe('the choice', () => {
  const ready = option(1);
  const lts = option(2, image(), null, { lts: true });
  const pending = option(3, image({ status: 'pending' }));
  const ready4 = option(4);
  it.each<[string, ReturnType<typeof option>[], number | null, boolean, number | null, number | null]>([
    ['the preferred release when eligible', [ready, lts, ready4], 4, true, 2, 4],
    ['dev: a preferred release no longer eligible counts as none', [ready, lts, pending], 3, true, 2, 2],
    ['dev: the current LTS when eligible, even if not first', [ready, lts], null, true, 2, 2],
    ['dev: else the first eligible', [pending, ready, ready4], null, true, 3, 1],
    ['dev: an unknown preferred id counts as none', [pending, ready4], 99, true, null, 4],
    ['dev: nothing eligible', [pending], null, true, 3, null],
    ['plain: the first option when eligible', [lts], null, false, 2, 2],
    ['plain: an ineligible first option gives none', [pending], null, false, 3, null],
    ['plain: the preferred id still wins when eligible', [lts, ready], 1, false, 2, 1],
    ['no options', [], 4, false, null, null],
  ])('%s', (_, options, preferred, devMode, ltsId, chosen) => {
    expect(chooseOption(options, preferred, devMode, ltsId)?.release.id ?? null).toBe(chosen);
  });
});

describe('why no release can be offered', () => {
  const lts = release(7, { lts: true, version: '2.4.0' });
  it.each<[string, boolean, ReturnType<typeof option>[], KelvoRelease | null, string | null]>([
    ['plain, no LTS', false, [], null, 'No LTS Kelvo release is currently available to flash.'],
    ['plain, LTS pending', false, [buildOption(lts, { os: image({ status: 'pending' }), osError: null })], lts,
      'The current LTS Kelvo release (2.4.0) cannot be flashed: Image pending.'],
    ['plain, LTS image failed to load', false, [buildOption(lts, { os: null, osError: 'Network Error' })], lts,
      'The current LTS Kelvo release (2.4.0) cannot be flashed: Image unavailable.'],
    ['plain, LTS eligible', false, [buildOption(lts, { os: image(), osError: null })], lts, null],
    ['dev, no releases', true, [], lts, 'No releases exist for the Kelvo distribution.'],
    ['dev, none eligible, the first load failure in option order', true,
      [option(1, image({ status: 'failed' })), option(2, null, 'first text'), option(3, null, 'second text')], null,
      'No eligible image was found. Vantry could not load image metadata: first text'],
    ['dev, none eligible, no failures', true, [option(1, null), option(2, image({ file_name: 'x.img' }))], null,
      'No Kelvo release has a ready ISO image.'],
    ['dev, one eligible', true, [option(1, null, 'x'), option(2)], null, null],
  ])('%s', (_, devMode, options, ltsRelease, text) => {
    expect(releasesErrorFor(devMode, options, ltsRelease)).toBe(text);
  });
});

describe('reading the answers', () => {
  it.each<[string, unknown, string | number]>([
    ['one match in another letter case', [{ id: 4, name: 'Other' }, { id: 5, name: 'KELVO-Lenovo' }], 5],
    ['an empty answer', '', 'The kelvo-lenovo distribution was not found in Vantry.'],
    ['no match', [{ id: 1, name: 'kelvo' }], 'The kelvo-lenovo distribution was not found in Vantry.'],
    ['two names differing only in case', [{ id: 1, name: 'kelvo-lenovo' }, { id: 2, name: 'Kelvo-Lenovo' }],
      'More than one kelvo-lenovo distribution was found in Vantry.'],
    ['a distribution without a name', [{ id: 1 }], 'Vantry returned a distribution without a name.'],
    ['an HTML page', '<html></html>', 'Vantry returned an unreadable list of distributions.'],
  ])('distributions: %s', (_, answer, expected) => {
    if (typeof expected === 'number') expect(findKelvoDistribution(answer).id).toBe(expected);
    else expect(() => findKelvoDistribution(answer)).toThrow(expected);
  });

  it.each<[string, unknown, string | null]>([
    ['a link', { url: 'https://cdn.example/x.iso?sig=1', file_name: 'Kelvo.ISO' }, null],
    ['no url', { file_name: 'x.iso' }, 'Vantry did not return a download link for this release.'],
    ['an empty url', { url: '', file_name: 'x.iso' }, 'Vantry did not return a download link for this release.'],
    ['an empty body', '', 'Vantry did not return a download link for this release.'],
    ['no file_name', { url: 'https://cdn.example/x' }, 'Vantry returned a download link without a file_name.'],
    ['not an ISO', { url: 'https://cdn.example/x', file_name: 'x.img' }, 'Vantry returned a download that is not an ISO image.'],
  ])('download link: %s', (_, answer, error) => {
    if (error === null) expect(readDownloadLink(answer).url).toBe('https://cdn.example/x.iso?sig=1');
    else expect(() => readDownloadLink(answer)).toThrow(error);
  });

  it('reads a 404 or an empty body as no LTS release, and refuses a release without an id', () => {
    expect(readLtsRelease(null)).toBeNull();
    expect(readLtsRelease('')).toBeNull();
    expect(() => readLtsRelease({ version: '1' })).toThrow('Vantry returned a release without an id.');
    expect(() => readReleases([{ id: 1.5 }])).toThrow('Vantry returned a release without an id.');
    expect(() => readReleases({})).toThrow('Vantry returned an unreadable list of releases.');
  });
});
