import { QueryClientProvider } from '@tanstack/react-query';
import { useState, type ReactNode } from 'react';
import { FlashStateProvider } from '../state/flashState';
import { HomeUIProvider } from '../state/homeUI';
import { KelvoDownloadProvider } from '../state/kelvoDownload';
import { NvmeStateProvider } from '../state/nvmeState';
import { createQueryClient } from '../state/queryClient';
import { UpdateNotifier } from '../update/UpdateNotifier';

// The state providers, mounted once per UI load inside sign-in and developer
// mode (the start layout), outside the sign-in gate.
export function RootLayout({ children }: { children: ReactNode }) {
  const [queryClient] = useState(createQueryClient);
  return (
    <QueryClientProvider client={queryClient}>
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
    </QueryClientProvider>
  );
}
