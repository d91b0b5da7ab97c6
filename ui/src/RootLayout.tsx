import { QueryClientProvider } from '@tanstack/react-query';
import { useState, type ReactNode } from 'react';
import { Auth0ProviderWrapper } from './auth';
import { DevModeProvider } from './devMode';
import { FlashStateProvider } from './flashState';
import { HomeUIProvider, KelvoDownloadProvider, NvmeStateProvider, UpdateNotifier } from './providers';
import { createQueryClient } from './queryClient';

// The state providers, mounted once per UI load, outside the sign-in gate.
export function RootLayout({ children }: { children: ReactNode }) {
  const [queryClient] = useState(createQueryClient);
  return (
    <QueryClientProvider client={queryClient}>
      <DevModeProvider>
        <Auth0ProviderWrapper>
          <KelvoDownloadProvider>
            <FlashStateProvider>
              <NvmeStateProvider>
                <HomeUIProvider>
                  <UpdateNotifier />
                  {children}
                </HomeUIProvider>
              </NvmeStateProvider>
            </FlashStateProvider>
          </KelvoDownloadProvider>
        </Auth0ProviderWrapper>
      </DevModeProvider>
    </QueryClientProvider>
  );
}
