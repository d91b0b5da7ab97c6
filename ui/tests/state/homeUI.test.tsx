// The home page's state across page changes.
import { render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { HomeUIProvider, useHomeUI } from '../../src/state/homeUI';

function Probe() {
  const { hiddenDeviceIds, showHidden } = useHomeUI();
  return <span>{`${hiddenDeviceIds.size} ${showHidden}`}</span>;
}

describe('HomeUIProvider', () => {
  it('starts with nothing hidden', () => {
    render(
      <HomeUIProvider>
        <Probe />
      </HomeUIProvider>,
    );
    expect(screen.getByText('0 false')).toBeTruthy();
  });

  it('names the provider when used outside it', () => {
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => render(<Probe />)).toThrow('useHomeUI must be used within HomeUIProvider');
    quiet.mockRestore();
  });
});
