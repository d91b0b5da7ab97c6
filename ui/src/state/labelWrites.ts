// Label writes to the back-end replace a device's whole label set. Two writes
// for one device that overlap, or one built from a list fetched before the
// other was written, would undo each other (a box dropping the QA verdict, a
// late verdict putting a returned device back on the trolley). So writes run
// one at a time per device, and each is built when its turn comes from the
// newest labels known: those of the last list fetched after the last
// successful write, or else that write's own set.

// A device's labels as the back-end keeps them; absent, null or anything
// that is not an object reads as no labels.
export type Labels = Record<string, unknown>;

export const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

export const labelsOf = (value: unknown): Labels => (isPlainObject(value) ? value : {});

// Sends one label set; null means the write failed.
export type SendLabels = (serial: string, labels: Labels) => Promise<unknown>;

interface Known {
  labels: Labels;
  seq: number;
}

export class LabelWriter {
  private seq = 0;
  private readonly known = new Map<string, Known>();
  private readonly tails = new Map<string, Promise<void>>();
  // Called as a list request goes out; its answer is passed to `observe`
  // with this number, so an answer that left before a write ended cannot
  // stand for the device's labels afterwards.
  beginFetch(): number {
    return ++this.seq;
  }

  observe(serial: string, labels: unknown, fetchSeq: number) {
    const known = this.known.get(serial);
    if (!known || fetchSeq > known.seq) this.known.set(serial, { labels: { ...labelsOf(labels) }, seq: fetchSeq });
  }

  // The labels a write queued now would be built from, once the writes
  // before it have ended.
  latest(serial: string): Labels | undefined {
    return this.known.get(serial)?.labels;
  }

  // Queues a write of `build(latest labels)` through `send`; `seen` stands
  // for the labels when nothing newer is known. Resolves to the request's
  // result (null on failure) once this write has ended.
  write(serial: string, seen: unknown, build: (current: Labels) => Labels, send: SendLabels): Promise<unknown> {
    const before = this.tails.get(serial) ?? Promise.resolve();
    const run = before.then(async () => {
      const current = this.known.get(serial)?.labels ?? labelsOf(seen);
      const next = build({ ...current });
      let result: unknown = null;
      try {
        result = await send(serial, next);
      } catch {
        result = null;
      }
      if (result !== null) this.known.set(serial, { labels: next, seq: ++this.seq });
      return result;
    });
    const tail = run.then(
      () => {},
      () => {},
    );
    this.tails.set(serial, tail);
    void tail.then(() => {
      if (this.tails.get(serial) === tail) this.tails.delete(serial);
    });
    return run;
  }
}

export const withLabel = (key: string, value: string) => (current: Labels): Labels => ({ ...current, [key]: value });
export const noLabels = (): Labels => ({});
