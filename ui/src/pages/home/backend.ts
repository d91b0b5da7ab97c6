// The back-end client the home page calls through. Stand-in until the shared
// client lands: same call shape (method, path, body; null on any failure).
import axios from 'axios';
import { useCallback } from 'react';
import { useStationAuth } from '../../auth/auth';
import { buildSettings } from '../../shell/buildSettings';

export type CallAPI = (method?: string, path?: string, body?: unknown) => Promise<unknown>;

export function useVantryApi(): { callAPI: CallAPI } {
  const { isAuthenticated, getAccessTokenSilently } = useStationAuth();
  const callAPI = useCallback<CallAPI>(
    async (method = 'GET', path = '/', body = null) => {
      if (!isAuthenticated) return null;
      try {
        const token = await getAccessTokenSilently();
        const withBody = body !== null && ['POST', 'PUT', 'PATCH'].includes(method.toUpperCase());
        const answer = await axios.request({
          method,
          url: buildSettings.backendBaseUrl + path,
          timeout: 15000,
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          data: withBody ? body : undefined,
        });
        return answer.data;
      } catch (error) {
        console.error(`[VantryAPI] ${method} ${path} failed:`, error instanceof Error ? error.message : String(error));
        return null;
      }
    },
    [isAuthenticated, getAccessTokenSilently],
  );
  return { callAPI };
}
