import { QueryClient } from '@tanstack/react-query';

// One cache per UI load: fresh for 5 s, fetched again every 5 s, not while
// the window is hidden.
export const LIST_REFRESH_MS = 5000;

export function createQueryClient() {
  return new QueryClient({
    defaultOptions: {
      queries: { staleTime: LIST_REFRESH_MS, refetchInterval: LIST_REFRESH_MS, refetchIntervalInBackground: false },
    },
  });
}
