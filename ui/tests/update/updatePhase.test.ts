import { describe, expect, it } from 'vitest';
import {
  errorMessage, initialUpdateState, pillLabel, readPackageAnswer, updateAvailable, updateReducer,
  type UpdateAction, type UpdatePhase, type UpdateState,
} from '../../src/update/updatePhase';

const at = (updatePhase: UpdatePhase, extra: Partial<UpdateState> = {}): UpdateState => ({ ...initialUpdateState, updatePhase, ...extra });
const installed = (version: string) => ({ type: 'installChecked', offered: '1.2.4', report: { version } }) as const;
const NOT_INSTALLED = 'zorvik-maelo-table is not installed (dpkg-query: no packages found matching zorvik-maelo-table)';
const handOff = { type: 'updaterError', message: 'Failed to hand off update to systemd' } as const;

describe('update phases', () => {
  it.each<[string, UpdateState, UpdateAction, Partial<UpdateState>]>([
    ['install from idle', at('idle', { downloadPercent: 40, errorText: 'x' }), { type: 'install' }, { updatePhase: 'downloading', downloadPercent: 0, errorText: null }],
    ['retry from error', at('error', { errorText: 'old' }), { type: 'install' }, { updatePhase: 'downloading', errorText: null }],
    ['no second install while busy', at('installing'), { type: 'install' }, { updatePhase: 'installing' }],
    ['the call resolved', at('downloading'), { type: 'installCalled' }, { updatePhase: 'installing' }],
    ['resolved after an updater error stays in error', at('error', { errorText: 'e' }), { type: 'installCalled' }, { updatePhase: 'error', errorText: 'e' }],
    ['token or command failed', at('downloading'), { type: 'installFailed', text: 'Download failed with status: 404 Not Found' }, { updatePhase: 'error', errorText: 'Download failed with status: 404 Not Found' }],
    ['a late failure does not replace the error shown', at('error', { errorText: 'first' }), { type: 'installFailed', text: 'second' }, { errorText: 'first' }],
    ['progress with a length', at('downloading'), { type: 'progress', downloaded: 1, total: 8 }, { downloadPercent: 12.5 }],
    ['progress without a length', at('downloading', { downloadPercent: 12 }), { type: 'progress', downloaded: 500, total: 0 }, { downloadPercent: 12 }],
    ['progress after the download', at('installing', { downloadPercent: 90 }), { type: 'progress', downloaded: 1, total: 2 }, { downloadPercent: 90 }],
    ['the offered version installed', at('installing'), installed('1.2.4'), { updatePhase: 'awaiting_restart' }],
    ['the running version still installed', at('installing'), installed('1.2.3'), { updatePhase: 'error', errorText: 'The update to 1.2.4 was not installed: the package manager reports version 1.2.3.' }],
    ['no version installed', at('installing'), { ...installed(''), report: { failure: NOT_INSTALLED } }, { updatePhase: 'error', errorText: `The update to 1.2.4 was not installed: the package manager reports ${NOT_INSTALLED}.` }],
    ['a check answered while downloading', at('downloading'), installed('1.2.4'), { updatePhase: 'downloading' }],
    ['a check answered after an updater error', at('error', { errorText: 'e' }), installed('1.2.4'), { updatePhase: 'error', errorText: 'e' }],
    ['a check answered while idle', at('idle'), installed('1.2.4'), { updatePhase: 'idle' }],
    ['hand-off failure with its stderr', at('installing'), { ...handOff, stderr: 'Failed to start transient service unit' }, { updatePhase: 'error', errorText: 'Failed to start transient service unit' }],
    ['hand-off failure with an empty stderr', at('installing'), { ...handOff, stderr: '' }, { updatePhase: 'error', errorText: 'Failed to hand off update to systemd' }],
    ['hand-off failure while downloading', at('downloading'), { ...handOff, stderr: null }, { updatePhase: 'error', errorText: 'Failed to hand off update to systemd' }],
    ['hand-off failure while idle', at('idle'), { ...handOff, stderr: 'x' }, { updatePhase: 'idle', errorText: null }],
    ['minimize', at('downloading'), { type: 'minimize', version: '1.2.3' }, { minimizedFor: '1.2.3', updatePhase: 'downloading' }],
    ['restore', at('idle', { minimizedFor: '1.2.3' }), { type: 'restore' }, { minimizedFor: null }],
  ])('%s', (_name, from, action, expected) => {
    expect(updateReducer(from, action)).toEqual({ ...from, ...expected });
  });

  it.each<[UpdateState, string]>([
    [at('idle'), 'Update to 1.2.4'],
    [at('downloading', { downloadPercent: 49.5 }), 'Downloading 50%'],
    [at('downloading', { downloadPercent: 49.4 }), 'Downloading 49%'],
    [at('installing'), 'Installing update'],
    [at('awaiting_restart'), 'Restart to finish update'],
    [at('error'), 'Update failed'],
  ])('the pill of %j reads %s', (state, label) => {
    expect(pillLabel(state, '1.2.4')).toBe(label);
  });

  it('falls back to the check text when there is no error text', () => {
    expect(errorMessage(at('error', { errorText: '' }))).toBe('Failed to check for updates');
    expect(errorMessage(at('error', { errorText: null }))).toBe('Failed to check for updates');
    expect(errorMessage(at('error', { errorText: 'boom' }))).toBe('boom');
  });

  it.each<[unknown, string | null, boolean]>([
    [{ version: '0.3.9', file: 'a.deb' }, '0.3.8', true],
    [{ version: '0.3.7', file: 'a.deb' }, '0.3.8', true],
    [{ version: '0.3.8', file: 'a.deb' }, '0.3.8', false],
    [{ version: '', file: 'a.deb' }, '0.3.8', false],
    [{ file: 'a.deb' }, '0.3.8', false],
    [{ version: 4, file: 'a.deb' }, '0.3.8', false],
    ['', '0.3.8', false],
    ['<html>', '0.3.8', false],
    [null, '0.3.8', false],
    [[{ version: '9' }], '0.3.8', false],
  ])('answer %j against %s offers an update: %s', (data, current, offered) => {
    expect(updateAvailable(readPackageAnswer(data), current)).toBe(offered);
  });
});
