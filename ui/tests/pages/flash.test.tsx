// The flash page over the real flash state and a stand-in relay: what each
// board row and control shows through a flash and a print.
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { clipText, FlashPage, SHOWN_ERROR_CHARS } from '../../src/pages/flash';
import { FlashStateProvider } from '../../src/state/flashState';
import { installFakeRelay, type FakeRelayOptions, type RelayDevice } from '../support/fakeRelay';

const settle = () => act(() => new Promise((r) => setTimeout(r, 5)));
const board = (id: string, bay: number, serial: string | null = null): RelayDevice => ({ id, name: 'NVIDIA Corp. APX', serial, bay });

async function open(options: FakeRelayOptions = {}) {
  const relay = installFakeRelay(window, options);
  render(<FlashStateProvider><FlashPage /></FlashStateProvider>);
  await settle();
  return relay;
}
const button = (name: RegExp | string) => screen.getByRole('button', { name });
const rows = () => screen.queryAllByRole('listitem');
const row = (text: string) => rows().find((r) => r.textContent?.includes(text))!;
const rowText = (text: string) => row(text).textContent;
const select = (label: string) => screen.getByLabelText(label) as HTMLSelectElement;

afterEach(() => {
  cleanup();
  delete window.webkit;
});

describe('flash page', () => {
  it.each([
    [[], 'USB Devices (0)', '0 devices connected', '0 with serial numbers', 'Flash All (0)', 'Print All (0)'],
    [[board('1-1', 1, '11')], 'USB Devices (1)', '1 device connected', '1 with serial number', 'Flash All (1)', 'Print All (1)'],
    [[board('1-1', 1), board('1-2', 2, '22'), board('1-3', 3, '33')], 'USB Devices (3)', '3 devices connected', '2 with serial numbers', 'Flash All (3)', 'Print All (2)'],
  ])('counts and plurals for %j', async (devices, heading, connected, serials, flashLabel, printLabel) => {
    await open({ devices });
    expect(screen.getByRole('heading', { name: heading })).toBeTruthy();
    const summary = document.querySelector('.fp-summary')!;
    expect([...summary.children].map((c) => c.textContent)).toEqual([connected, serials]);
    expect((button(flashLabel) as HTMLButtonElement).disabled).toBe(devices.length === 0);
    // Every board shows up with a serial and is recorded flashed, so Print All is offered.
    expect((button(printLabel) as HTMLButtonElement).disabled).toBe(!devices.some((d) => d.serial));
    expect(screen.queryByText('No USB devices connected') !== null).toBe(devices.length === 0);
  });

  it('lists boards by bay, unnamed ports first, with their serial or "No Serial"', async () => {
    await open({ devices: [board('1-3', 3, '33'), board('3-1', 0), board('1-1', 1, '11')] });
    expect(rows().map((r) => r.querySelector('.fp-bay-badge')!.textContent)).toEqual(['Bay: ?', 'Bay: 1', 'Bay: 3']);
    expect(row('Bay: ?').querySelector('.fp-unnamed')).toBeTruthy();
    expect(rowText('Bay: ?')).toContain('No Serial');
    expect(rowText('Bay: ?')).toContain('NVIDIA Corp. APX');
    expect((within(row('Bay: ?')).getByRole('button', { name: 'Print' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('a flash of several bays with mixed results, its diagnosis and the print that follows', async () => {
    const relay = await open({ devices: [board('3-1', 0), board('1-1', 1, '11'), board('1-2', 2, '22')], record: undefined });
    relay.hold('flash_worker_start_flash');
    fireEvent.click(button('Flash All (3)'));
    expect(button(/Sending\.\.\./)).toBeTruthy();
    expect(select('Device Type').disabled && select('NVMe').disabled).toBe(true);
    expect((button(/Print All/) as HTMLButtonElement).disabled).toBe(true);
    expect(relay.sent('flash_worker_start_flash')).toEqual(['{"flash_num":3,"device_type":"orinnxr1","encrypted":false,"nvme_preflashed":false}']);

    relay.release('flash_worker_start_flash');
    await settle();
    expect(button(/Flashing\.\.\./)).toBeTruthy();
    expect(rows().every((r) => r.textContent?.includes('Flashing...') && !r.textContent.includes('Flashed'))).toBe(true);

    relay.emit('flash_event', {
      success: true,
      flash_status: { '1-1': true, '1-2': false },
      device_errors: { '1-2': { title: 'Device enumeration timed out', action: 'Try a powered USB hub or shorter cable.' } },
    });
    await settle();
    expect(rowText('Bay: 1')).toContain('Flashed');
    expect(rowText('Bay: 2')).toContain('Failed');
    expect(row('Bay: 2').querySelector('.flash-error')!.textContent).toBe('Device enumeration timed outTry a powered USB hub or shorter cable.');
    expect(row('Bay: ?').querySelector('.flash-error strong')!.textContent).toBe('No flash log produced');
    expect(button('Flash All (3)')).toBeTruthy();

    const print = within(row('Bay: 1')).getByRole('button', { name: 'Print' }) as HTMLButtonElement;
    expect(print.disabled).toBe(false);
    expect((within(row('Bay: 2')).getByRole('button', { name: 'Print' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(print);
    expect(within(row('Bay: 1')).getByRole('button', { name: 'Printing...' })).toBeTruthy();
    // The row and Print All both show the print; every other Print waits.
    expect(screen.getAllByRole('button', { name: /Printing\.\.\./ })).toHaveLength(2);
    expect(screen.getAllByRole('button', { name: 'Print' }).every((b) => (b as HTMLButtonElement).disabled)).toBe(true);
    expect((button('Flash All (3)') as HTMLButtonElement).disabled).toBe(false);
    expect(JSON.parse(relay.sent('sticker_worker_start_print')[0]).serial_numbers).toEqual(['11']);
    relay.emit('print_event', { success: true });
    await settle();
    expect(within(row('Bay: 1')).getByRole('button', { name: 'Print' })).toBeTruthy();
  });

  it('while a flash runs a flashed board can still print; a board both flashed and failed shows both and cannot', async () => {
    const relay = await open({ devices: [board('1-1', 1, '11'), board('1-2', 2, '22')] });
    relay.emit('start_flash_event', { success: true });
    await settle();
    // Bay 1 was recorded flashed when it showed up; a flasher error now fails both boards of the run.
    expect((within(row('Bay: 1')).getByRole('button', { name: 'Print' }) as HTMLButtonElement).disabled).toBe(false);
    relay.emit('error_event', { worker: 'flasher', message: 'Flash script failed to start', action: null, stderr: null });
    await settle();
    expect(rowText('Bay: 1')).toContain('Flashed');
    expect(rowText('Bay: 1')).toContain('Failed');
    expect(row('Bay: 1').querySelector('.flash-error')).toBeNull();
    expect((within(row('Bay: 1')).getByRole('button', { name: 'Print' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('without a station record nothing can be printed, but flashing can', async () => {
    const relay = installFakeRelay(window, { devices: [board('1-1', 1, '11')] });
    relay.fail('get_config', "state `proxy` is not available yet for command `send_dbus_command`");
    render(<FlashStateProvider><FlashPage /></FlashStateProvider>);
    await settle();
    expect((button('Print All (1)') as HTMLButtonElement).disabled).toBe(true);
    expect((within(row('Bay: 1')).getByRole('button', { name: 'Print' }) as HTMLButtonElement).disabled).toBe(true);
    expect((button('Flash All (1)') as HTMLButtonElement).disabled).toBe(false);
  });

  it('the device type and NVMe choice are written into the record and used by the flash', async () => {
    const relay = await open({ devices: [board('1-1', 1, '11')] });
    expect(select('Device Type').value).toBe('Q2401/F0 rev1');
    expect([...select('NVMe').options].map((o) => [o.value, o.text])).toEqual([
      ['blank', 'Blank — full image'], ['preflashed', 'Pre-flashed — QSPI only'],
    ]);
    fireEvent.change(select('Device Type'), { target: { value: 'Q2401/G3' } });
    expect(document.querySelector('.fp-board-line')!.textContent).toBe('Board: orinnano');
    fireEvent.change(select('Device Type'), { target: { value: 'Q2501/A0 (v2)' } });
    expect(document.querySelector('.fp-board-line')!.textContent).toBe('Board: orin-nano-rcmptr-miniburns fuses');
    await settle();
    fireEvent.change(select('NVMe'), { target: { value: 'preflashed' } });
    await settle();
    expect(relay.record.sticker.hardware_number).toBe('Q2501/A0 (v2)');
    expect(relay.record.nvme_preflashed).toBe(true);
    fireEvent.click(button('Flash All (1)'));
    expect(relay.sent('flash_worker_start_flash')).toEqual(['{"flash_num":1,"device_type":"orin-nano-rcmptr-mini","encrypted":true,"nvme_preflashed":true}']);
  });
});

describe('long diagnoses', () => {
  it.each([
    ['short', 'Flash script failed', 'Flash script failed'],
    ['at the limit', 'a'.repeat(SHOWN_ERROR_CHARS), 'a'.repeat(SHOWN_ERROR_CHARS)],
    ['over it', 'a'.repeat(SHOWN_ERROR_CHARS + 1), `${'a'.repeat(SHOWN_ERROR_CHARS)}…`],
    ['with a pair at the cut', `${'a'.repeat(SHOWN_ERROR_CHARS - 1)}😀b`, `${'a'.repeat(SHOWN_ERROR_CHARS - 1)}…`],
  ])('%s', (_n, text, shown) => expect(clipText(text)).toBe(shown));

  it('a 2 MiB action is shown by its beginning', async () => {
    const relay = await open({ devices: [board('1-1', 1, '11')] });
    const action = `Fuse burn also failed: ${'e'.repeat(2 * 1024 * 1024)}`;
    relay.emit('flash_event', { success: true, flash_status: { '1-1': false }, device_errors: { '1-1': { title: 'Flash script failed', action } } });
    await settle();
    const shown = row('Bay: 1').querySelector('.flash-error-action')!.textContent!;
    expect(shown).toBe(`${action.slice(0, SHOWN_ERROR_CHARS)}…`);
  });
});
