// The UI's build-time settings: the back-end's base URL and the identity
// provider's tenant, client identifier and audience. The station's CMake build
// hands them over in the environment, from the same cache variables that give
// the window's content security policy its connect sources.
//
// A harness build (vite --mode harness) compiles none in: the test harness
// gives each page its stand-ins' addresses before the bundle runs.

export const SETTINGS: Record<string, string> = {
  backendBaseUrl: 'MAELO_BACKEND_BASE_URL',
  authTenantUrl: 'MAELO_AUTH_TENANT_URL',
  authClientId: 'MAELO_AUTH_CLIENT_ID',
  authAudience: 'MAELO_AUTH_AUDIENCE',
};

// An origin without a path or a trailing slash: HTTPS anywhere, plain HTTP
// only on localhost (the local stand-ins).
const ORIGIN = /^(https:\/\/[A-Za-z0-9.-]+(:[0-9]{1,5})?|http:\/\/localhost:[0-9]{1,5})$/;

export function readSettings(env: Record<string, string | undefined>): Record<string, string> {
  const out: Record<string, string> = {};
  const problems: string[] = [];
  for (const [key, variable] of Object.entries(SETTINGS)) {
    const value = env[variable];
    if (value === undefined || value === '') {
      problems.push(`${variable} is not set`);
      continue;
    }
    if ((key === 'backendBaseUrl' || key === 'authTenantUrl') && !ORIGIN.test(value))
      problems.push(`${variable} must be an origin such as https://host or http://localhost:PORT, without a path: ${value}`);
    if (/[\s"'\\]/.test(value)) problems.push(`${variable} holds white space, a quote or a backslash: ${value}`);
    out[key] = value;
  }
  if (problems.length) throw new Error(`UI build settings: ${problems.join('; ')}`);
  return out;
}
