// Label writes: one at a time per device, each built from the newest labels.
import { describe, expect, it } from 'vitest';
import { LabelWriter, noLabels, withLabel, type SendLabels } from '../../src/state/labelWrites';
import type { Labels } from '../../src/state/labelWrites';

// A back-end whose PATCH answers are released by the test.
function heldBackend() {
  const sent: { serial: string; labels: Labels; release(result?: unknown): void }[] = [];
  const send: SendLabels = (serial, labels) =>
    new Promise((resolve) => sent.push({ serial, labels, release: (result = '') => resolve(result) }));
  return { sent, send };
}
const tick = () => new Promise((r) => setTimeout(r, 0));

describe('label writes', () => {
  it('a second write for a device waits for the first and is built from it', async () => {
    const w = new LabelWriter();
    const b = heldBackend();
    w.observe('100', { department: 'trolley' }, w.beginFetch());
    const qa = w.write('100', { department: 'trolley' }, withLabel('qa', 'pass'), b.send);
    const box = w.write('100', { department: 'trolley' }, withLabel('department', 'box'), b.send);
    await tick();
    expect(b.sent.map((s) => s.labels)).toEqual([{ department: 'trolley', qa: 'pass' }]);
    b.sent[0].release();
    expect(await qa).toBe('');
    await tick();
    expect(b.sent.map((s) => s.labels)).toEqual([
      { department: 'trolley', qa: 'pass' },
      { department: 'box', qa: 'pass' },
    ]);
    b.sent[1].release();
    await box;
    expect(w.latest('100')).toEqual({ department: 'box', qa: 'pass' });
  });

  it('a return queued behind a verdict ends with no labels', async () => {
    const w = new LabelWriter();
    const b = heldBackend();
    w.observe('7', { department: 'trolley' }, w.beginFetch());
    void w.write('7', {}, withLabel('qa', 'fail'), b.send);
    const back = w.write('7', {}, noLabels, b.send);
    await tick();
    b.sent[0].release();
    await tick();
    b.sent[1].release();
    await back;
    expect(b.sent.map((s) => s.labels)).toEqual([{ department: 'trolley', qa: 'fail' }, {}]);
  });

  it('writes for different devices run side by side', async () => {
    const w = new LabelWriter();
    const b = heldBackend();
    void w.write('1', { department: 'trolley' }, withLabel('department', 'box'), b.send);
    void w.write('2', null, withLabel('department', 'box'), b.send);
    await tick();
    expect(b.sent.map((s) => [s.serial, s.labels])).toEqual([
      ['1', { department: 'box' }],
      ['2', { department: 'box' }],
    ]);
  });

  it('a list that left before a write ended does not stand for the labels; a later one does', async () => {
    const w = new LabelWriter();
    const b = heldBackend();
    w.observe('5', { department: 'trolley' }, w.beginFetch());
    const stale = w.beginFetch();
    const qa = w.write('5', {}, withLabel('qa', 'pass'), b.send);
    await tick();
    b.sent[0].release();
    await qa;
    w.observe('5', { department: 'trolley' }, stale);
    expect(w.latest('5')).toEqual({ department: 'trolley', qa: 'pass' });
    w.observe('5', { department: 'trolley', qa: 'pass', note: 'other station' }, w.beginFetch());
    void w.write('5', {}, withLabel('department', 'box'), b.send);
    await tick();
    expect(b.sent[1].labels).toEqual({ department: 'box', qa: 'pass', note: 'other station' });
  });

  it('a failed write changes nothing known, and the queue goes on', async () => {
    const w = new LabelWriter();
    const b = heldBackend();
    w.observe('9', { department: 'trolley' }, w.beginFetch());
    const first = w.write('9', {}, withLabel('qa', 'pass'), b.send);
    const second = w.write('9', {}, withLabel('department', 'box'), async () => {
      throw new Error('network');
    });
    await tick();
    b.sent[0].release(null);
    expect(await first).toBeNull();
    expect(await second).toBeNull();
    expect(w.latest('9')).toEqual({ department: 'trolley' });
  });

  it('without a fetched list the labels the caller saw are the base; junk labels count as none', async () => {
    const w = new LabelWriter();
    const b = heldBackend();
    void w.write('3', { owner: 'qa-team' }, withLabel('department', 'trolley'), b.send);
    void w.write('4', ['department'], withLabel('department', 'trolley'), b.send);
    await tick();
    expect(b.sent.map((s) => s.labels)).toEqual([{ owner: 'qa-team', department: 'trolley' }, { department: 'trolley' }]);
  });
});
