// Every import in src/ points down the layers: a lower layer never reaches
// up into one above it, so state, the back-end client, sign-in, the bridge
// and the shared helpers can be used (and tested) without the pages.
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { describe, expect, it } from 'vitest';

const src = resolve(__dirname, '../src');

// Higher numbers sit higher; a file may import from its own layer or below.
const RANK: Record<string, number> = { shared: 0, bridge: 1, auth: 2, backend: 3, state: 4, update: 5, pages: 6, shell: 7, main: 8 };

function files(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(join(dir, e.name)) : /\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

const layerOf = (file: string) => {
  const first = relative(src, file).split(sep)[0];
  return first.endsWith('.tsx') || first.endsWith('.ts') ? 'main' : first;
};

function upwardImports(): string[] {
  const found: string[] = [];
  for (const file of files(src)) {
    const text = readFileSync(file, 'utf8');
    for (const m of text.matchAll(/(?:from|import)\s*\(?\s*'(\.[^']*)'/g)) {
      const target = resolve(dirname(file), m[1]);
      const from = layerOf(file);
      const to = layerOf(target);
      // A page may be mounted by the shell's routes only, never by another page.
      const crossPage = from === 'pages' && to === 'pages' && relative(src, file).split(sep)[1] !== relative(src, target).split(sep)[1];
      if (RANK[to] > RANK[from] || crossPage) found.push(`${relative(src, file)} -> ${m[1]}`);
    }
  }
  return found;
}

describe('the layers of src/', () => {
  it('knows every top-level folder', () => {
    const folders = readdirSync(src, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name);
    expect(folders.filter((f) => !(f in RANK))).toEqual([]);
  });

  it('has no import that points up', () => {
    expect(upwardImports()).toEqual([]);
  });
});
