// The home page's two sounds, played through one audio context for the whole
// UI load.

let context: AudioContext | null = null;

function audioContext(): AudioContext {
  if (!context || context.state === 'closed') {
    const Ctor = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
    if (!Ctor) throw new Error('Web Audio is not available');
    context = new Ctor();
  }
  if (context.state === 'suspended') {
    // Notes are scheduled on the context's clock, so they play once it runs.
    context.resume().catch((error) => console.error('Error playing sound:', error));
  }
  return context;
}

function play(compose: (ctx: AudioContext, t: number) => void) {
  try {
    const ctx = audioContext();
    compose(ctx, ctx.currentTime);
  } catch (error) {
    console.error('Error playing sound:', error);
  }
}

// A short rising chirp for a new pending device.
export function playNewDeviceSound() {
  play((ctx, t) => {
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(0.4, t);
    gain.gain.exponentialRampToValueAtTime(0.01, t + 0.3);
    gain.connect(ctx.destination);
    const voices: [OscillatorType, number, number][] = [
      ['sine', 1200, 1800],
      ['triangle', 600, 900],
    ];
    for (const [type, from, to] of voices) {
      const osc = ctx.createOscillator();
      osc.type = type;
      osc.frequency.setValueAtTime(from, t);
      osc.frequency.exponentialRampToValueAtTime(to, t + 0.1);
      osc.connect(gain);
      osc.start(t);
      osc.stop(t + 0.3);
    }
  });
}

const CHIME: [frequency: number, start: number, length: number][] = [
  [523.25, 0, 0.15],
  [659.25, 0.1, 0.15],
  [783.99, 0.2, 0.15],
  [1046.5, 0.3, 0.3],
];

// Four rising notes, each with its octave above, while the whole trolley is
// up to date.
export function playSuccessChime() {
  play((ctx, t) => {
    for (const [frequency, start, length] of CHIME) {
      const s = t + start;
      const voices: [number, number][] = [
        [frequency, 0.3],
        [frequency * 2, 0.1],
      ];
      for (const [f, peak] of voices) {
        const gain = ctx.createGain();
        gain.gain.setValueAtTime(0, s);
        gain.gain.linearRampToValueAtTime(peak, s + 0.02);
        gain.gain.exponentialRampToValueAtTime(0.01, s + length);
        gain.connect(ctx.destination);
        const osc = ctx.createOscillator();
        osc.type = 'sine';
        osc.frequency.setValueAtTime(f, s);
        osc.connect(gain);
        osc.start(s);
        osc.stop(s + length);
      }
    }
  });
}
