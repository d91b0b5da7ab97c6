// The UI's name tables against the names the C++ side really uses: the
// protocol library's command and event types, the worker names the daemon
// reports under, and the application events the station core emits.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { AppEvents, CommandTypes, ErrorOrigin, EventTypes } from '../../src/bridge/names';

const repo = join(__dirname, '../../..');
const read = (path: string) => readFileSync(join(repo, path), 'utf8');

// The C++ sources of a product tree; its tests are not the product.
function sources(dir: string, out: string[] = []): string[] {
  for (const name of readdirSync(join(repo, dir))) {
    const path = join(dir, name);
    if (statSync(join(repo, path)).isDirectory()) {
      if (name !== 'tests') sources(path, out);
    }
    else if (/\.(cpp|hpp)$/.test(name)) out.push(read(path));
  }
  return out;
}

// The string constants of one namespace block of the records header.
function namespaceValues(header: string, ns: string): string[] {
  const block = new RegExp(`namespace ${ns} \\{([\\s\\S]*?)\\}\\s*// namespace ${ns}`).exec(header);
  if (!block) throw new Error(`namespace ${ns} not found`);
  return [...block[1].matchAll(/std::string_view\s+(\w+)\s*=\s*"([^"]*)"/g)].map((m) => {
    expect(m[1]).toBe(m[2]);
    return m[2];
  });
}

const header = read('flash-client/include/flash_client/records.hpp');
const values = (table: Record<string, string>) => Object.values(table);

describe('name tables against the C++ side', () => {
  it('sends only command types the protocol defines, and none the core sends itself', () => {
    const cpp = namespaceValues(header, 'command_type');
    expect(cpp.length).toBeGreaterThan(10);
    for (const v of values(CommandTypes)) expect(cpp).toContain(v);
    const notSent = cpp.filter((c) => !values(CommandTypes).includes(c));
    for (const c of ['update_app_start', 'stop_all_workers']) expect(notSent).toContain(c);
  });

  it('knows every event type the protocol defines; its two extras nothing sends', () => {
    const cpp = namespaceValues(header, 'event_type');
    for (const v of cpp) expect(values(EventTypes)).toContain(v);
    expect(values(EventTypes).filter((v) => !cpp.includes(v)).sort()).toEqual(['kelvo_flash_start', 'update_event']);
  });

  it('knows every worker name the daemon reports under; its two extras nothing sends', () => {
    const workers = new Set<string>();
    for (const text of sources('maelo_daemon'))
      for (const m of text.matchAll(/ErrorResponse\s*\w*\s*\{\s*"(\w+)"/g)) workers.add(m[1]);
    expect(workers.size).toBe(6);
    for (const w of workers) expect(values(ErrorOrigin)).toContain(w);
    expect(values(ErrorOrigin).filter((v) => !workers.has(v)).sort()).toEqual(['dbus', 'usb_monitor_watch']);
  });

  it('listens to the application events the station core emits', () => {
    const core = sources('station').join('\n');
    for (const name of values(AppEvents)) expect(core).toContain(`"${name}"`);
  });

  it('keys every name by its value in upper case', () => {
    for (const [key, value] of Object.entries({ ...CommandTypes, ...EventTypes, ...ErrorOrigin }))
      expect(key).toBe(value.toUpperCase());
  });
});
