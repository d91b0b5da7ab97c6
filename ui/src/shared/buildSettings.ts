// The back-end's base URL and the identity provider's settings, fixed when the
// UI was built. A harness build has none of its own: the test harness puts its
// stand-ins' addresses on the window before the bundle runs.

export interface BuildSettings {
  backendBaseUrl: string;
  authTenantUrl: string;
  authClientId: string;
  authAudience: string;
}

declare const __MAELO_BUILD_SETTINGS__: BuildSettings | null;

declare global {
  interface Window {
    __maeloTestSettings?: Partial<BuildSettings> & { dockCycleLimitMs?: unknown };
  }
}

function harnessSettings(): BuildSettings {
  const given = (typeof window !== 'undefined' && window.__maeloTestSettings) || {};
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  return {
    backendBaseUrl: text(given.backendBaseUrl),
    authTenantUrl: text(given.authTenantUrl),
    authClientId: text(given.authClientId),
    authAudience: text(given.authAudience),
  };
}

export const buildSettings: BuildSettings = __MAELO_BUILD_SETTINGS__ ?? harnessSettings();

// The real window's tests cannot drive the page's clock: a harness build
// takes a shorter NVMe dock-cycle limit from the test settings (ms).
export const harnessDockCycleLimitMs: number | undefined = (() => {
  if (__MAELO_BUILD_SETTINGS__ !== null || typeof window === 'undefined') return undefined;
  const ms = window.__maeloTestSettings?.dockCycleLimitMs;
  return typeof ms === 'number' && Number.isInteger(ms) && ms > 0 ? ms : undefined;
})();
