// The NVMe page over the real flash and NVMe dock states, with a stand-in
// relay and a stand-in of the daemon's NVMe dock worker behind it.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { NvmePage } from '../../../src/pages/nvme';
import { FlashStateProvider, useFlashState } from '../../../src/state/flashState';
import { NvmeStateProvider, useNvmeState } from '../../../src/state/nvmeState';
import { installFakeRelay, type FakeRelay } from '../../support/fakeRelay';
import { FakeNvmeDaemon, nvmeBay, type FakeNvmeDaemonOptions } from '../../support/fakeNvmeDaemon';

const settle = (ms = 5) => act(() => new Promise((r) => setTimeout(r, ms)));
const until = async (check: () => boolean, what: string) => {
  for (let i = 0; i < 200 && !check(); i++) await settle();
  if (!check()) throw new Error(`never: ${what}\n${document.body.innerHTML.slice(0, 2000)}`);
};

let daemon: FakeNvmeDaemon | undefined;
afterEach(() => {
  cleanup();
  daemon?.close();
  daemon = undefined;
  delete window.webkit;
  vi.restoreAllMocks();
});

interface Station {
  relay: FakeRelay;
  daemon: FakeNvmeDaemon;
  failing: Record<string, string>;
  setHardwareNumber(h: string): void;
  showPage(shown: boolean): void;
}

// The relay answers the station record; the NVMe commands reach the stand-in daemon.
async function open(options: FakeNvmeDaemonOptions = {}): Promise<Station> {
  const relay = installFakeRelay(window);
  const d = new FakeNvmeDaemon((type, payload) => relay.emit(type, payload), options);
  daemon = d;
  const failing: Record<string, string> = {};
  const inner = window.webkit!.messageHandlers!.maelo!.postMessage;
  window.webkit!.messageHandlers!.maelo!.postMessage = async (message: string) => {
    const call = JSON.parse(message);
    const type = call.args?.commandType;
    if (call.cmd !== 'send_dbus_command' || !String(type).startsWith('nvme_farm')) return inner(message);
    relay.invokes.push(call);
    relay.calls.push({ commandType: type, payload: call.args.payload });
    if (failing[type]) throw new Error(failing[type]);
    return JSON.stringify(d.handle(type, call.args.payload));
  };
  const station = { relay, daemon: d, failing } as Station;
  function Probe() {
    const flash = useFlashState();
    const [shown, setShown] = useState(true);
    station.setHardwareNumber = flash.setHardwareNumber;
    station.showPage = setShown;
    return shown ? <NvmePage /> : null;
  }
  render(
    <FlashStateProvider>
      <NvmeStateProvider>
        <Probe />
      </NvmeStateProvider>
    </FlashStateProvider>,
  );
  await settle(20);
  return station;
}

const button = (name: string) => screen.queryByRole('button', { name }) as HTMLButtonElement | null;
const click = async (name: string) => {
  fireEvent.click(button(name)!);
  await settle(0);
};
const text = (testId: string) => screen.queryByTestId(testId)?.textContent ?? null;
const heading = () => screen.getByRole('heading', { level: 2, name: /NVMe Drives/ }).textContent;
const badges = () => Object.fromEntries([...document.querySelectorAll('.nvme-drive')].map((r) => [
  (r as HTMLElement).dataset.byPath, r.querySelector('[data-testid=nvme-badge]')!.textContent,
]));
const summary = () => [...document.querySelector('[data-testid=nvme-summary]')!.children].map((c) => c.textContent);
const warnings = () => [...document.querySelectorAll('.nvme-warning')].map((w) => w.textContent);
const starts = (s: Station) => s.relay.sent('nvme_farm_start');

const OK = nvmeBay(1, 'ok');
const BAD = nvmeBay(2, 'trace');
const ZERO = nvmeBay(3, 'zero', { ready: false });

describe('NVMe page', () => {
  it('at load: the listener first, then the mount scan, whose drives are not listed', async () => {
    const s = await open({ bays: [OK, BAD] });
    const order = s.relay.invokes.map((c) => (c.cmd === 'send_dbus_command' ? `${c.args.commandType} ${c.args.payload}` : c.cmd));
    expect(order.indexOf('plugin:event|listen')).toBeLessThan(order.indexOf('nvme_farm_scan {"refresh":false}'));
    expect(s.relay.invokes.filter((c) => c.cmd === 'plugin:event|listen' && c.args.event === 'dbus-event')).toHaveLength(1);
    expect(screen.getByText('No drives listed yet')).toBeTruthy();
    expect(screen.getByText('The dock does not report drive changes, so nothing is shown until it has been reconnected.')).toBeTruthy();
    expect(heading()).toBe('NVMe Drives');
    expect(summary()).toEqual(['0 drives in dock', '0 will be flashed']);
    expect(text('nvme-package')).toBe('Package: orinnxr1 unencrypted');
    expect(screen.getByTestId('nvme-package').className).toContain('nvme-package-ok');
    expect(button('Flash All')!.disabled).toBe(false);
    expect(button('Flash All')!.title).toBe('');
    expect(screen.getByText('Flash All reconnects the dock, then erases and writes every drive it finds. No further confirmation.')).toBeTruthy();
  });

  it('Reconnect lists the dock without starting a run', async () => {
    const s = await open({ bays: [OK, ZERO], warnings: ['No drive is ready to flash.'], cycleMs: Infinity });
    await click('Reconnect');
    expect(screen.getByText('Reconnecting dock...')).toBeTruthy();
    expect(screen.getByText('Rebuilding the Thunderbolt tunnel so every drive re-enumerates.')).toBeTruthy();
    expect(screen.getByRole('button', { name: /Reconnecting\.\.\./ }).hasAttribute('disabled')).toBe(true);
    expect(button('Reconnect')!.disabled).toBe(true);
    expect((screen.getByLabelText('Device Type') as HTMLSelectElement).disabled).toBe(true);
    expect(s.relay.sent('nvme_farm_scan')).toEqual(['{"refresh":false}', '{"refresh":true}']);
    act(() => s.daemon.endCycles());
    expect(heading()).toBe('NVMe Drives (2)');
    expect(summary()).toEqual(['2 drives in dock', '1 will be flashed']);
    expect(badges()).toEqual({ [OK.by_path]: 'Ready', [ZERO.by_path]: 'Skipped' });
    const rows = [...document.querySelectorAll('.nvme-drive')].map((r) => (r as HTMLElement).innerText ?? r.textContent);
    expect(rows[0]).toContain('Bay: 1');
    expect(rows[0]).toContain('SN001');
    expect(rows[0]).toContain('Fixture NVMe 1TB · 931.5 GB');
    expect(rows[1]).toContain('Fixture NVMe 1TB · —');
    expect(document.querySelectorAll('.nvme-note')).toHaveLength(1);
    expect(document.querySelector('.nvme-note')!.textContent).toBe('namespace reports 0 bytes -- reconnect the dock');
    expect(warnings()).toEqual(['No drive is ready to flash.']);
    expect(starts(s)).toEqual([]);
  });

  it('Flash All: dock cycle, the exact start, every badge of a run with mixed results, and the badges after leaving the page', async () => {
    const s = await open({
      bays: [OK, BAD, ZERO],
      outcomes: {
        [OK.by_path]: { ok: true, secs: 41.7, ms: Infinity },
        [BAD.by_path]: { ok: false, secs: 3.25, ms: Infinity, error: 'RuntimeError: disk write failed' },
      },
    });
    await click('Flash All');
    await until(() => starts(s).length === 1, 'the start');
    expect(starts(s)).toEqual(['{"board":"orinnxr1","encrypted":false,"bays":[]}']);
    await until(() => badges()[OK.by_path] === 'Flashing...', 'running');
    expect(button('Stop')).toBeTruthy();
    expect(button('Flash All')).toBeNull();
    expect(badges()[ZERO.by_path]).toBe('Skipped');
    act(() => s.daemon.complete(BAD.by_path));
    expect(badges()).toEqual({ [OK.by_path]: 'Flashing...', [BAD.by_path]: 'Failed', [ZERO.by_path]: 'Skipped' });
    act(() => s.showPage(false));
    act(() => s.showPage(true));
    expect(badges()).toEqual({ [OK.by_path]: 'Flashing...', [BAD.by_path]: 'Failed', [ZERO.by_path]: 'Skipped' });
    act(() => s.daemon.complete(OK.by_path));
    expect(badges()).toEqual({ [OK.by_path]: 'Flashed · 41.7s', [BAD.by_path]: 'Failed', [ZERO.by_path]: 'Skipped' });
    expect(summary()).toEqual(['3 drives in dock', '2 will be flashed', '1 of 2 succeeded']);
    expect(document.body.textContent).not.toContain('RuntimeError');
    expect(button('Flash All')!.disabled).toBe(false);
  });

  it('a stop mid-run: the buttons return at its answer, the cancelled drives turn "Failed", the result follows', async () => {
    const s = await open({
      bays: [OK, BAD],
      outcomes: { [OK.by_path]: { ok: true, secs: 2, ms: Infinity }, [BAD.by_path]: { ok: true, secs: 2, ms: Infinity } },
    });
    await click('Flash All');
    await until(() => badges()[OK.by_path] === 'Flashing...' && badges()[BAD.by_path] === 'Flashing...', 'running');
    // The daemon's final events wait until the test lets them go.
    const stop = s.daemon.stop.bind(s.daemon);
    let release: () => void = () => {};
    s.daemon.stop = () => (release = stop);
    await click('Stop');
    await until(() => !!button('Flash All'), 'the answer');
    expect(s.relay.sent('nvme_farm_stop')).toEqual(['{}']);
    expect(badges()).toEqual({ [OK.by_path]: 'Flashing...', [BAD.by_path]: 'Flashing...' });
    expect(summary()).toHaveLength(2);
    act(() => release());
    expect(badges()).toEqual({ [OK.by_path]: 'Failed', [BAD.by_path]: 'Failed' });
    expect(summary()[2]).toBe('0 of 2 succeeded');
  });

  it('"Queued" before a drive\'s first progress', async () => {
    const s = await open({ bays: [OK, BAD] });
    await click('Reconnect');
    await until(() => heading() === 'NVMe Drives (2)', 'the listing');
    // The run's events are held back: only the state's own start shows.
    s.daemon.handle = (type, payload) => {
      s.daemon.commands.push({ commandType: type, payload });
      return 'Command forwarded';
    };
    await click('Flash All');
    act(() => s.relay.emit('nvme_scan_event', { bays: [OK, BAD], boards: s.daemon.boards, warnings: [] }));
    await until(() => starts(s).length === 1, 'the start');
    expect(badges()).toEqual({ [OK.by_path]: 'Queued', [BAD.by_path]: 'Queued' });
    act(() => s.relay.emit('nvme_farm_progress', { bay: 1, by_path: OK.by_path, status: 'running', message: null }));
    expect(badges()).toEqual({ [OK.by_path]: 'Flashing...', [BAD.by_path]: 'Queued' });
  });

  it('a hardware number changed while the dock cycles: the run writes the new board', async () => {
    const s = await open({
      bays: [OK],
      cycleMs: Infinity,
      boards: [
        { name: 'orinnxr1', path: '/opt/maelo/unencrypted/full_packages/orinnxr1', encrypted: false },
        { name: 'orin-nano-rcmptr-mini', path: '/opt/maelo/encrypted/full_packages/orin-nano-rcmptr-mini', encrypted: true },
      ],
    });
    await click('Flash All');
    act(() => s.setHardwareNumber('Q2501/A0 (v2)'));
    act(() => s.daemon.endCycles());
    await until(() => starts(s).length === 1, 'the start');
    expect(starts(s)).toEqual(['{"board":"orin-nano-rcmptr-mini","encrypted":true,"bays":[]}']);
  });

  it('a missing package: amber line, the list of what is installed, Flash All refused with its reason', async () => {
    const s = await open({
      bays: [OK],
      boards: [
        { name: 'orinnxr1', path: '/opt/maelo/encrypted/full_packages/orinnxr1', encrypted: true },
        { name: 'orinnano', path: '/opt/maelo/unencrypted/full_packages/orinnano', encrypted: false },
      ],
    });
    expect(text('nvme-package')).toBe('Package: orinnxr1 unencrypted — not installed');
    expect(screen.getByTestId('nvme-package').className).toContain('nvme-package-missing');
    expect(text('nvme-available')).toBe('No orinnxr1 unencrypted package installed. Available: orinnxr1 (encrypted), orinnano (unencrypted).');
    expect(button('Flash All')!.disabled).toBe(true);
    expect(button('Flash All')!.title).toBe('No package for Q2401/F0 rev1 under /opt/maelo');
    act(() => s.setHardwareNumber('Q2401/G3'));
    expect(text('nvme-available')).toBeNull();
    expect(button('Flash All')!.disabled).toBe(false);
  });

  it('before any package is known: " — not installed" but no list', async () => {
    const s = await open({ boards: [] });
    expect(s.relay.sent('nvme_farm_scan')).toEqual(['{"refresh":false}']);
    expect(text('nvme-package')).toBe('Package: orinnxr1 unencrypted — not installed');
    expect(text('nvme-available')).toBeNull();
    expect(button('Flash All')!.disabled).toBe(true);
  });

  it('an error while flashing: the dash text beside Stop, until stopped and ended', async () => {
    const s = await open({ bays: [OK], outcomes: { [OK.by_path]: { ok: true, secs: 1, ms: Infinity } } });
    await click('Flash All');
    await until(() => badges()[OK.by_path] === 'Flashing...', 'running');
    act(() => s.relay.emit('error_event', { worker: 'nvme_farm', message: 'NVMe flash already running.', action: 'Wait for it to finish or stop it first.', stderr: null }));
    expect(text('nvme-error')).toBe('NVMe flash already running. — Wait for it to finish or stop it first.');
    expect(button('Stop')).toBeTruthy();
    await click('Stop');
    await until(() => summary().length === 3, 'the result');
    expect(text('nvme-error')).toBe('NVMe flash already running. — Wait for it to finish or stop it first.');
    // The next reconnect clears it.
    await click('Reconnect');
    expect(text('nvme-error')).toBeNull();
  });

  it('warnings stay after a run until a listing replaces them', async () => {
    const s = await open({ bays: [OK], warnings: ['first warning'] });
    await click('Flash All');
    await until(() => summary().length === 3, 'the result');
    expect(warnings()).toEqual(['first warning']);
    s.daemon.warnings = ['No drives found in the dock. Check the Thunderbolt cable and that drives are seated, then try again.'];
    s.daemon.bays = [];
    await click('Reconnect');
    await until(() => heading() === 'NVMe Drives (0)', 'the listing');
    expect(screen.getByText('No drives found in the dock')).toBeTruthy();
    expect(warnings()).toEqual(['No drives found in the dock. Check the Thunderbolt cable and that drives are seated, then try again.']);
    expect(summary()).toEqual(['0 drives in dock', '0 will be flashed']);
  });

  it.each([
    // With no daemon link the page says the daemon cannot be reached.
    ['Reconnect', 'nvme_farm_scan', 'state `proxy` is not available yet for command `send_dbus_command`',
      'The daemon (maelo_daemon) cannot be reached. state `proxy` is not available yet for command `send_dbus_command`'],
    ['Flash All', 'nvme_farm_start', 'org.freedesktop.DBus.Error.Failed: Failed to send command: closed',
      'org.freedesktop.DBus.Error.Failed: Failed to send command: closed'],
  ])('%s whose command fails: the text, back to idle', async (label, type, message, shown) => {
    const s = await open({ bays: [OK] });
    s.failing[type] = message;
    await click(label);
    await until(() => text('nvme-error') === shown, 'the error');
    expect(button('Flash All')).toBeTruthy();
    expect(button('Reconnect')!.disabled).toBe(false);
  });

  it('console-only failures: the mount scan and the stop', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const relay = installFakeRelay(window);
    relay.fail('nvme_farm_scan', 'no daemon');
    render(<FlashStateProvider><NvmeStateProvider><NvmePage /></NvmeStateProvider></FlashStateProvider>);
    await settle(20);
    expect(logged.mock.calls.some((c) => c[0] === 'Failed to list NVMe packages:' && c[1] === 'no daemon')).toBe(true);
    expect(text('nvme-error')).toBeNull();
    // Nothing answered, so no package is known to be missing.
    expect(text('nvme-package')).toBe('Package: orinnxr1 unencrypted — not checked yet');
    expect(button('Flash All')!.disabled).toBe(true);
    cleanup();

    const s = await open({ bays: [OK], outcomes: { [OK.by_path]: { ok: true, secs: 1, ms: Infinity } } });
    await click('Flash All');
    await until(() => !!button('Stop'), 'the run');
    s.failing.nvme_farm_stop = 'gone';
    await click('Stop');
    await until(() => !!button('Flash All'), 'idle');
    expect(logged.mock.calls.some((c) => c[0] === 'Failed to stop NVMe flash:' && c[1] === 'gone')).toBe(true);
    expect(text('nvme-error')).toBeNull();
  });
});

describe('NVMe page with damaged daemon records', () => {
  it('shows the texts for missing and odd fields, and never claims success', async () => {
    const s = await open({ bays: [] });
    await click('Reconnect');
    await until(() => heading() === 'NVMe Drives (0)', 'the listing');
    const drives = [
      { by_path: 'a', bay: 1, serial: '', model: '', device: 'nvme0n1', size_bytes: -1, ready: true },
      { by_path: 'b', bay: 2, size_bytes: 0, ready: false, note: 'controller state is dead' },
      { bay: 3, ready: true },
      { by_path: 'c', bay: 4, serial: null, model: null, size_bytes: 1536, ready: 'true' },
    ];
    act(() => s.relay.emit('nvme_scan_event', { bays: drives }));
    // An answer with no scan pending is a plain listing; missing lists are empty.
    expect(heading()).toBe('NVMe Drives (3)');
    const rows = [...document.querySelectorAll('.nvme-drive')].map((r) => r.textContent);
    expect(rows[0]).toBe('Bay: 1No Serialnvme0n1 · —Ready');
    expect(rows[1]).toBe('Bay: 2No Serial · —Skippedcontroller state is dead');
    expect(rows[2]).toBe('Bay: 4No Serial · 1.5 KBSkipped');
    expect(summary()).toEqual(['3 drives in dock', '1 will be flashed']);
    expect(text('nvme-package')).toBe('Package: orinnxr1 unencrypted — not installed');

    // A run the page did not start (one from before a reload) still ends it.
    act(() => {
      s.relay.emit('nvme_farm_progress', { by_path: 'a', status: 'ok', message: '1.0s' });
      s.relay.emit('nvme_farm_progress', { by_path: 'b', status: 'ok', progress: 250 });
      s.relay.emit('nvme_farm_progress', { by_path: 'b', status: 'finished' });
      s.relay.emit('nvme_farm_progress', { by_path: 'never-listed', status: 'running', message: null });
      s.relay.emit('nvme_farm_progress', { status: 'ok', message: 'no drive' });
      s.relay.emit('nvme_farm_event', {
        success: true,
        results: [
          { by_path: 'a', success: false, error: 'cancelled' },
          { by_path: 'b', success: 'yes' },
          { by_path: 'never-listed', success: true },
        ],
      });
    });
    // The result's failure wins over a progress record that says "ok".
    expect(badges()).toEqual({ a: 'Failed', b: 'Failed', c: 'Skipped' });
    expect(summary()[2]).toBe('1 of 3 succeeded');
  });

  it('a drive that vanishes mid-run keeps its row until the next listing, and fails', async () => {
    const s = await open({
      bays: [OK, BAD],
      outcomes: { [OK.by_path]: { ok: true, secs: 5, ms: Infinity }, [BAD.by_path]: { ok: false, secs: 1, ms: Infinity, error: 'No such device' } },
    });
    await click('Flash All');
    await until(() => badges()[BAD.by_path] === 'Flashing...', 'running');
    // A listing during the run (the daemon's own, or a plain one) no longer has the drive.
    act(() => s.relay.emit('nvme_scan_event', { bays: [OK], boards: s.daemon.boards, warnings: [] }));
    expect(Object.keys(badges())).toEqual([OK.by_path, BAD.by_path]);
    act(() => s.daemon.complete(BAD.by_path));
    act(() => s.daemon.complete(OK.by_path));
    expect(badges()).toEqual({ [OK.by_path]: 'Flashed · 5.0s', [BAD.by_path]: 'Failed' });
    expect(summary()[2]).toBe('1 of 2 succeeded');
    s.daemon.bays = [OK];
    await click('Reconnect');
    await until(() => heading() === 'NVMe Drives (1)', 'the listing');
    expect(badges()).toEqual({ [OK.by_path]: 'Flashed · 5.0s' });
  });

  it('events that are not the NVMe worker\'s leave the page alone', async () => {
    const s = await open({ bays: [OK] });
    await click('Reconnect');
    await until(() => heading() === 'NVMe Drives (1)', 'the listing');
    const before = document.querySelector('main, body')!.innerHTML;
    act(() => {
      s.relay.emit('error_event', { worker: 'kelvo_flasher', message: 'x', action: null, stderr: null });
      s.relay.emit('kelvo_flash_progress', { bytes_written: 1, total_bytes: 2 });
      s.relay.emitRaw('not json');
      s.relay.emitRaw(JSON.stringify({ event_type: 'nvme_scan_event', payload: '{broken' }));
      s.relay.emit('nvme_scan_event', 'not a listing');
    });
    expect(document.querySelector('main, body')!.innerHTML).toBe(before);
  });
});

describe('useNvmeState', () => {
  it('refuses use outside its provider', () => {
    const Probe = () => {
      useNvmeState();
      return null;
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow('useNvmeState must be used within NvmeStateProvider');
  });
});
