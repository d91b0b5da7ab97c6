import { QueryClient } from '@tanstack/react-query';

// One cache per UI load: fresh for 5 s, fetched again every 5 s, not while
// the window is hidden.
export function createQueryClient() {
  return new QueryClient({
    defaultOptions: {
      queries: { staleTime: 5000, refetchInterval: 5000, refetchIntervalInBackground: false },
    },
  });
}
