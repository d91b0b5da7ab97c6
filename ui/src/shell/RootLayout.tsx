import { QueryClientProvider } from '@tanstack/react-query';
import { useState, type ReactNode } from 'react';
import { Auth0ProviderWrapper } from '../auth/auth';
import { DevModeProvider } from '../state/devMode';
import { FlashStateProvider } from '../state/flashState';
import { HomeUIProvider } from '../state/homeUI';
import { KelvoDownloadProvider } from '../state/kelvoDownload';
import { NvmeStateProvider } from '../state/nvmeState';
import { createQueryClient } from '../state/queryClient';
import { UpdateNotifier } from '../update/UpdateNotifier';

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
