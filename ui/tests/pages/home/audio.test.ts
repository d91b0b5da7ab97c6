// The two home-page sounds through one shared audio context: the notes and
// ramps they schedule, the context's life, and a failure that only logs.
import { afterEach, describe, expect, it, vi } from 'vitest';

type Call = [string, ...unknown[]];

// Records every node a sound makes and every value change scheduled on it.
class FakeContext {
  static made: FakeContext[] = [];
  state: 'running' | 'suspended' | 'closed' = 'running';
  currentTime = 10;
  destination = { name: 'out' };
  log: Call[] = [];
  resume = vi.fn(async () => {
    this.state = 'running';
  });
  constructor() {
    FakeContext.made.push(this);
  }
  param(name: string) {
    const log = this.log;
    return {
      setValueAtTime: (v: number, t: number) => log.push([`${name}.set`, v, t]),
      linearRampToValueAtTime: (v: number, t: number) => log.push([`${name}.linear`, v, t]),
      exponentialRampToValueAtTime: (v: number, t: number) => log.push([`${name}.exp`, v, t]),
    };
  }
  createGain() {
    const n = this.log.filter((c) => c[0] === 'gain').length;
    this.log.push(['gain', n]);
    return { gain: this.param(`g${n}`), connect: (to: unknown) => this.log.push([`g${n}.connect`, to === this.destination ? 'out' : 'osc?']) };
  }
  createOscillator() {
    const n = this.log.filter((c) => c[0] === 'osc').length;
    this.log.push(['osc', n]);
    const log = this.log;
    return {
      set type(t: string) {
        log.push([`o${n}.type`, t]);
      },
      frequency: this.param(`o${n}.f`),
      connect: () => log.push([`o${n}.connect`]),
      start: (t: number) => log.push([`o${n}.start`, t]),
      stop: (t: number) => log.push([`o${n}.stop`, t]),
    };
  }
}

async function load() {
  vi.resetModules();
  FakeContext.made = [];
  window.AudioContext = FakeContext as unknown as typeof AudioContext;
  return import('../../../src/pages/home/audio');
}
const near = (calls: Call[]) => calls.map((c) => c.map((x) => (typeof x === 'number' ? Math.round(x * 1000) / 1000 : x)));

afterEach(() => vi.restoreAllMocks());

describe('home sounds', () => {
  it('the new-device sound: two rising voices through one falling gain', async () => {
    const { playNewDeviceSound } = await load();
    playNewDeviceSound();
    const log = near(FakeContext.made[0].log);
    for (const c of [
      ['g0.set', 0.4, 10], ['g0.exp', 0.01, 10.3], ['g0.connect', 'out'],
      ['o0.type', 'sine'], ['o0.f.set', 1200, 10], ['o0.f.exp', 1800, 10.1], ['o0.start', 10], ['o0.stop', 10.3],
      ['o1.type', 'triangle'], ['o1.f.set', 600, 10], ['o1.f.exp', 900, 10.1], ['o1.start', 10], ['o1.stop', 10.3],
    ])
      expect(log).toContainEqual(c);
    expect(log.filter((c) => c[0] === 'osc')).toHaveLength(2);
  });

  it.each([
    [0, 523.25, 0, 0.15],
    [1, 659.25, 0.1, 0.15],
    [2, 783.99, 0.2, 0.15],
    [3, 1046.5, 0.3, 0.3],
  ])('chime note %i: %f Hz at +%f s for %f s, with its octave', async (i, f, start, length) => {
    const { playSuccessChime } = await load();
    playSuccessChime();
    const log = near(FakeContext.made[0].log);
    const s = 10 + start;
    const [main, octave] = [2 * i, 2 * i + 1];
    for (const [o, freq, peak] of [[main, f, 0.3], [octave, 2 * f, 0.1]] as const)
      for (const c of [
        [`o${o}.type`, 'sine'], [`o${o}.f.set`, freq, s], [`o${o}.start`, s], [`o${o}.stop`, s + length],
        [`g${o}.set`, 0, s], [`g${o}.linear`, peak, s + 0.02], [`g${o}.exp`, 0.01, s + length],
      ])
        expect(log).toContainEqual(near([c as Call])[0]);
  });

  it('one context for both sounds, resumed when suspended and made anew when closed', async () => {
    const { playNewDeviceSound, playSuccessChime } = await load();
    playNewDeviceSound();
    playSuccessChime();
    expect(FakeContext.made).toHaveLength(1);
    FakeContext.made[0].state = 'suspended';
    playNewDeviceSound();
    expect(FakeContext.made[0].resume).toHaveBeenCalledTimes(1);
    FakeContext.made[0].state = 'closed';
    playSuccessChime();
    expect(FakeContext.made).toHaveLength(2);
  });

  it('a sound that cannot play is only logged', async () => {
    const { playNewDeviceSound } = await load();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    window.AudioContext = class {
      constructor() {
        throw new Error('no audio device');
      }
    } as unknown as typeof AudioContext;
    expect(() => playNewDeviceSound()).not.toThrow();
    expect(error).toHaveBeenCalledWith('Error playing sound:', expect.objectContaining({ message: 'no audio device' }));
  });
});
