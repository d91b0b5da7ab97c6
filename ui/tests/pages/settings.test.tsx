// The settings page over the real flash state and a stand-in relay that
// reads and stores the record as the core does.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { SettingsPage } from '../../src/pages/settings';
import { FlashStateProvider, useFlashState } from '../../src/state/flashState';
import { installFakeRelay, type FakeRelay, type StationRecord } from '../support/fakeRelay';

const settle = () => act(() => new Promise((r) => setTimeout(r, 5)));
const record = (bays: number[], hardware_number = 'Q2401/FO'): StationRecord => ({
  bays: { bays: bays.map((bay) => ({ bay, usbid: `1-${bay}` })) },
  sticker: {
    hardware_version: '24w01', hardware_number, input_voltage: '48', current_draw: '1.33',
    printer_usb_location: '/dev/usb/lp0', ip: '10.0.0.55', port: '9100',
  },
  nvme_preflashed: false,
});

let nvme: (flag: boolean) => void = () => {};
function NvmeHook() {
  nvme = useFlashState().setNvmePreflashed;
  return null;
}

async function open(rec = record([1, 2, 3]), before?: (relay: FakeRelay) => void) {
  const relay = installFakeRelay(window, { record: rec });
  before?.(relay);
  render(<FlashStateProvider><NvmeHook /><SettingsPage /></FlashStateProvider>);
  await settle();
  return relay;
}
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const bayFields = () => screen.queryAllByLabelText('Bay') as HTMLInputElement[];
const usbFields = () => screen.queryAllByLabelText('USB ID') as HTMLInputElement[];
const save = async () => {
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await settle();
  await settle();
};

afterEach(() => {
  cleanup();
  delete window.webkit;
  vi.restoreAllMocks();
});

describe('settings page', () => {
  it('shows "Loading configuration..." until the record arrives, then the form', async () => {
    const relay = installFakeRelay(window, { record: record([1]) });
    relay.hold('get_config');
    render(<FlashStateProvider><SettingsPage /></FlashStateProvider>);
    await settle();
    expect(screen.getByText('Loading configuration...')).toBeTruthy();
    relay.release('get_config', true);
    await settle();
    expect(screen.queryByText('Loading configuration...')).toBeNull();
    expect(field('Printer USB Location').value).toBe('/dev/usb/lp0');
    // The page's own read, besides the flash state's.
    expect(relay.sent('get_config')).toHaveLength(2);
  });

  it('a failed load offers "Retry", which loads again', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const relay = await open(record([1]), (r) => r.fail('get_config', 'no link'));
    expect(screen.getByText('Failed to load configuration')).toBeTruthy();
    expect(log).toHaveBeenCalledWith('Failed to load config:', 'no link');
    relay.fail('get_config');
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await settle();
    expect(bayFields().map((f) => f.value)).toEqual(['1']);
  });

  it('the stored default "Q2401/FO" shows the selection, and the first save stores it with the form in stored order', async () => {
    const relay = await open(record([1, 2]));
    expect((screen.getByLabelText('Hardware Number') as HTMLSelectElement).value).toBe('Q2401/F0 rev1');
    expect(field('Input Voltage').readOnly && field('Current Draw').readOnly).toBe(true);
    fireEvent.change(field('Printer IP'), { target: { value: '10.0.0.77' } });
    fireEvent.change(field('Hardware Version'), { target: { value: '25w02' } });
    await save();
    expect(screen.getByText('Saved')).toBeTruthy();
    expect(relay.sent('update_config')).toEqual([
      '{"sticker":{"hardware_version":"25w02","hardware_number":"Q2401/F0 rev1","input_voltage":"48","current_draw":"1.33",'
        + '"printer_usb_location":"/dev/usb/lp0","ip":"10.0.0.77","port":"9100"},'
        + '"bays":{"bays":[{"bay":1,"usbid":"1-1"},{"bay":2,"usbid":"1-2"}]},"nvme_preflashed":false}',
    ]);
    // The flash state reads the saved record again; the page sends no monitor restart.
    expect(relay.sent('get_config')).toHaveLength(3);
    expect(relay.sent('usb_worker_restart')).toHaveLength(1);
  });

  it.each([
    [[1, 2, 3], 'Add Bay', ['1', '2', '3', '4'], '1-4'],
    [[], 'Add your first bay', ['1'], '1-1'],
    [[2, 7], 'Add Bay', ['2', '7', '8'], '1-8'],
  ])('adding to the bays %j with "%s" gives %j and the last USB ID %s', async (bays, label, shown, usbid) => {
    await open(record(bays));
    if (bays.length === 0) expect(screen.getByText('No bays configured')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: label }));
    expect(bayFields().map((f) => f.value)).toEqual(shown);
    expect(usbFields().at(-1)!.value).toBe(usbid);
  });

  it.each([
    ['an emptied bay field is saved as bay 0', '', true, [0, 2]],
    ['a negative bay is refused and nothing is stored', '-1', false, [1, 2]],
    ['a fractional bay is refused and nothing is stored', '1.5', false, [1, 2]],
  ])('%s', async (_name, text, ok, stored) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const relay = await open(record([1, 2]));
    fireEvent.change(bayFields()[0], { target: { value: text } });
    await save();
    expect(relay.record.bays.bays.map((b) => b.bay)).toEqual(stored);
    expect(screen.queryByText('Saved') !== null).toBe(ok);
    const error = screen.queryByRole('alert');
    if (ok) expect(error).toBeNull();
    else {
      expect(error!.firstChild!.textContent).toBe('Failed to save configuration');
      expect(error!.textContent).toMatch(/expected u32 at line 1 column \d+$/);
      // The edit stays, so the save can be repeated.
      expect(bayFields()[0].value).toBe(text);
    }
  });

  it('removing every bay stores an empty table; the NVMe choice is written with it', async () => {
    const relay = await open(record([1, 2]));
    nvme(true);
    await settle();
    for (const remove of screen.getAllByRole('button', { name: 'Remove bay' }).reverse()) fireEvent.click(remove);
    expect(screen.getByText('No bays configured')).toBeTruthy();
    await save();
    expect(relay.record).toMatchObject({ bays: { bays: [] }, nvme_preflashed: true });
    expect(relay.record.sticker).toMatchObject({ input_voltage: '48', current_draw: '1.33' });
  });

  it('"Saved" lasts until an edit, not through a hardware number change; a change during the save keeps it away', async () => {
    const relay = await open(record([1]));
    await save();
    fireEvent.change(screen.getByLabelText('Hardware Number'), { target: { value: 'Q2401/G3' } });
    await settle();
    expect(screen.getByText('Saved')).toBeTruthy();
    expect(relay.record.sticker.hardware_number).toBe('Q2401/G3');
    fireEvent.change(field('Printer Port'), { target: { value: '9101' } });
    expect(screen.queryByText('Saved')).toBeNull();

    relay.hold('update_config');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect((screen.getByRole('button', { name: 'Saving...' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field('Printer Port'), { target: { value: '9102' } });
    relay.release('update_config', true);
    await settle();
    expect(relay.record.sticker.port).toBe('9101');
    expect(screen.queryByText('Saved')).toBeNull();
  });
});
