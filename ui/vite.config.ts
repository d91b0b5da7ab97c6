import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';
import { readSettings } from './build/settings';

// The settings compiled into the bundle: from the environment for a station
// build, none for a harness build, fixed ones for the unit tests.
function buildSettings(mode: string, command: string) {
  if (mode === 'harness') return null;
  if (mode === 'test')
    return {
      backendBaseUrl: 'http://localhost:9',
      authTenantUrl: 'http://localhost:8',
      authClientId: 'unit-client',
      authAudience: 'https://unit.example/api',
    };
  if (command === 'serve' && !process.env.MAELO_BACKEND_BASE_URL) return null;
  return readSettings(process.env);
}

export default defineConfig(({ mode, command }) => ({
  plugins: [react()],
  base: '/',
  define: { __MAELO_BUILD_SETTINGS__: JSON.stringify(buildSettings(mode, command)) },
  // The size that counts is the gzipped start bundle, which bench/ measures.
  build: { outDir: mode === 'harness' ? 'dist-harness' : 'dist', emptyOutDir: true, assetsInlineLimit: 0, sourcemap: false, chunkSizeWarningLimit: 1000 },
  test: {
    environment: 'jsdom',
    // A limit against hangs only: on a busy machine a jsdom render can take
    // seconds, and the default 5 s then fails tests that are merely slow.
    testTimeout: 30000,
    // The same for set-up (the stand-ins start, the pages load), and for
    // the waits of Testing Library's findBy queries (tests/support/setup.ts).
    hookTimeout: 30000,
    setupFiles: ['tests/support/setup.ts'],
    // The stand-in identity provider's key, made once for the whole run.
    globalSetup: ['tests/support/signingKey.ts'],
    // Tests that provoke failures make the UI log them: a passing test's
    // console stays out of the run's output, a failing one's is shown with it.
    silent: 'passed-only',
    include: ['tests/**/*.test.{ts,tsx}'],
  },
}));
