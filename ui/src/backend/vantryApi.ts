// The back-end service client. `callAPI` (of `useVantryApi`) never fails
// towards its caller: a failure is written to the console and becomes null.
// `readAPI` (a list read, whose failure must not look like an empty list)
// and `vantryGet` raise the service's own message. Both send the bearer token to
// the back-end's base URL only: a path is always appended to it, never used
// as an address of its own.
import axios, { type AxiosResponse } from 'axios';
import { useCallback, useState } from 'react';
import { useStationAuth } from '../auth/auth';
import { buildSettings } from '../shared/buildSettings';

export const REQUEST_TIMEOUT_MS = 15000;
const BODY_METHODS = new Set(['POST', 'PUT', 'PATCH']);

const http = axios.create({ timeout: REQUEST_TIMEOUT_MS, allowAbsoluteUrls: false });

// The address of a path on the back-end; a path that does not begin with
// one "/" could name another host and is refused.
export function backendUrl(path: string): string {
  if (!path.startsWith('/') || path.startsWith('//')) throw new Error(`not a back-end path: ${path}`);
  return `${buildSettings.backendBaseUrl}${path}`;
}

// Where the core downloads a station package from.
export function packageDownloadUrl(file: string): string {
  return `${buildSettings.backendBaseUrl}/packages/download?name=${encodeURIComponent(file)}`;
}

// A body goes out only with POST, PUT and PATCH; {} is a body. Without one,
// the request still carries its content type (the client would otherwise
// drop the header when there is no data).
export function requestBody(method: string, body: unknown): unknown {
  return body !== null && body !== undefined && BODY_METHODS.has(method.toUpperCase()) ? body : null;
}

// No body stays no body: the client would otherwise send the text "null".
const sendAsJson = (data: unknown) => (data === null ? null : JSON.stringify(data));

function serviceMessage(data: unknown): string | undefined {
  if (data && typeof data === 'object' && 'message' in data) {
    const m = (data as { message: unknown }).message;
    if (typeof m === 'string' && m !== '') return m;
  }
  return undefined;
}

const responseOf = (error: unknown): AxiosResponse | undefined => (axios.isAxiosError(error) ? error.response : undefined);
const messageOf = (error: unknown): string | undefined => {
  const m = (error as { message?: unknown } | null)?.message;
  return typeof m === 'string' && m !== '' ? m : undefined;
};

// The service's non-empty `message`, else the error's own, else the fallback.
export function failureText(error: unknown, fallback = 'An error occurred'): string {
  return serviceMessage(responseOf(error)?.data) ?? messageOf(error) ?? fallback;
}

// What the console hears of a failure: its text and status, and what the
// token supply was told when it failed; never the request, whose headers
// hold the bearer token.
function summary(error: unknown) {
  const cause = error instanceof Error && error.cause !== undefined ? (messageOf(error.cause) ?? String(error.cause)) : null;
  return { message: messageOf(error) ?? String(error), status: responseOf(error)?.status ?? null, ...(cause !== null && { cause }) };
}

export interface VantryApi {
  callAPI<T = unknown>(method?: string, path?: string, body?: unknown): Promise<T | '' | null>;
  // A GET that raises on failure; with `allowNotFound` a 404 gives null.
  readAPI<T = unknown>(path: string, allowNotFound?: boolean): Promise<T | '' | null>;
  loading: boolean;
  error: string | null;
}

export function useVantryApi(): VantryApi {
  const { isAuthenticated, getAccessTokenSilently } = useStationAuth();
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const send = useCallback(
    async <T,>(method: string, path: string, body: unknown, allowNotFound: boolean): Promise<T | '' | null> => {
      if (!isAuthenticated) {
        setError('User not authenticated');
        throw new Error('User not authenticated');
      }
      setLoading(true);
      setError(null);
      try {
        const token = await getAccessTokenSilently();
        const response = await http.request<T>({
          method,
          url: backendUrl(path),
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          data: requestBody(method, body),
          transformRequest: sendAsJson,
        });
        return response.data;
      } catch (e) {
        if (allowNotFound && responseOf(e)?.status === 404) return null;
        const text = failureText(e);
        console.error(`[VantryAPI] ${method} ${path} failed:`, text, summary(e));
        setError(text);
        throw new Error(text);
      } finally {
        setLoading(false);
      }
    },
    [isAuthenticated, getAccessTokenSilently],
  );

  const callAPI = useCallback(
    <T,>(method = 'GET', path = '/', body: unknown = null): Promise<T | '' | null> =>
      send<T>(method, path, body, false).catch(() => null),
    [send],
  );
  const readAPI = useCallback(
    <T,>(path: string, allowNotFound = false): Promise<T | '' | null> => send<T>('GET', path, null, allowNotFound),
    [send],
  );

  return { callAPI, readAPI, loading, error };
}

// A GET with the caller's token; failures raise the service's message. With
// `allowNotFound` a 404 gives null.
export async function vantryGet<T = unknown>(path: string, token: string, allowNotFound = false): Promise<T | null> {
  try {
    const response = await http.get<T>(backendUrl(path), { headers: { Authorization: `Bearer ${token}` } });
    return response.data;
  } catch (e) {
    if (!axios.isAxiosError(e)) throw e;
    if (allowNotFound && e.response?.status === 404) return null;
    throw new Error(failureText(e, `Request failed: ${path}`));
  }
}
