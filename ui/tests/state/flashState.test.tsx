// The provider over the real bridge module and the daemon-event hub.
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FlashStateProvider, useFlashState, type FlashState } from '../../src/state/flashState';

type Call = { cmd: string; args: Record<string, string> };
let calls: Call[];
const emit = (event_type: string, payload: object) =>
  window.__maeloIpc!.emit('dbus-event', JSON.stringify(JSON.stringify({ event_type, payload: JSON.stringify(payload) })));

beforeEach(() => {
  calls = [];
  let id = 0;
  window.webkit = {
    messageHandlers: {
      maelo: {
        postMessage: async (message: string) => {
          const call = JSON.parse(message) as Call;
          calls.push(call);
          if (call.cmd === 'plugin:event|listen') return String(++id);
          if (call.args.commandType === 'usb_worker_restart') {
            // The monitor's first report arrives before the command's answer.
            emit('usb_change', { devices: [{ id: '1-1', name: 'APX', serial: '11', bay: 1 }] });
            return '"Command forwarded"';
          }
          if (call.args.commandType === 'get_config') return JSON.stringify(JSON.stringify({
            bays: { bays: [] },
            sticker: { hardware_version: 'v', hardware_number: 'Q2401/G3', input_voltage: '48', current_draw: '1', printer_usb_location: 'l', ip: 'i', port: 'p' },
            nvme_preflashed: true,
          }));
          return 'null';
        },
      },
    },
  };
});
afterEach(() => {
  cleanup();
  delete window.webkit;
});

describe('FlashStateProvider', () => {
  it('used outside its provider, the hook fails with its text', () => {
    const Probe = () => {
      useFlashState();
      return null;
    };
    const quiet = console.error;
    console.error = () => {};
    try {
      expect(() => render(<Probe />)).toThrow('useFlashState must be used within FlashStateProvider');
    } finally {
      console.error = quiet;
    }
  });

  it('sees the first report of the restarted monitor and takes the stored selection', async () => {
    let seen: FlashState | undefined;
    const Probe = () => {
      seen = useFlashState();
      return null;
    };
    render(<FlashStateProvider><Probe /></FlashStateProvider>);
    await act(async () => {
      for (let i = 0; i < 10; i++) await Promise.resolve();
    });
    // The daemon's presence is asked for and listened to beside these.
    const own = calls.filter((c) => c.cmd !== 'daemon_presence' && c.args.event !== 'daemon-presence');
    expect(own.map((c) => c.args.commandType ?? c.cmd)).toEqual(['plugin:event|listen', 'get_config', 'usb_worker_restart']);
    expect(seen?.devices.map((d) => d.id)).toEqual(['1-1']);
    expect(seen?.flashedBays.get(1)).toBe('11');
    expect(seen).toMatchObject({ hardwareNumber: 'Q2401/G3', nvmePreflashed: true });
  });
});
