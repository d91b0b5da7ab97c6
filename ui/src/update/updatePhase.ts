// The update notifier's state and how each step and event changes it. Every
// move not in the table leaves the state as it is.

export type UpdatePhase = 'idle' | 'downloading' | 'installing' | 'awaiting_restart' | 'error';

export interface UpdateState {
  updatePhase: UpdatePhase;
  downloadPercent: number;
  errorText: string | null;
  minimizedFor: string | null;
}

export const initialUpdateState: UpdateState = { updatePhase: 'idle', downloadPercent: 0, errorText: null, minimizedFor: null };

export type UpdateAction =
  | { type: 'install' }
  | { type: 'installCalled' }
  | { type: 'installFailed'; text: string }
  | { type: 'progress'; downloaded: number; total: number }
  // What the package manager said after the daemon's return: the version it
  // has installed, or why it could not say.
  | { type: 'installChecked'; offered: string; report: InstallReport }
  | { type: 'updaterError'; message: string; stderr?: string | null }
  | { type: 'minimize'; version: string }
  | { type: 'restore' };

export type InstallReport = { version: string } | { failure: string };

// The daemon restarts for other reasons than an install (a crash, a kill
// during the hand-off, an operator), so only the package manager's word makes
// the update installed.
export function notInstalledText(offered: string, report: InstallReport): string {
  const said = 'version' in report ? `version ${report.version}` : report.failure;
  return `The update to ${offered} was not installed: the package manager reports ${said}.`;
}

const busy = (phase: UpdatePhase) => phase === 'downloading' || phase === 'installing';

export function updateReducer(state: UpdateState, action: UpdateAction): UpdateState {
  switch (action.type) {
    case 'install':
      if (state.updatePhase !== 'idle' && state.updatePhase !== 'error') return state;
      return { ...state, updatePhase: 'downloading', downloadPercent: 0, errorText: null };
    case 'installCalled':
      return state.updatePhase === 'downloading' ? { ...state, updatePhase: 'installing' } : state;
    case 'installFailed':
      return state.updatePhase === 'downloading' ? { ...state, updatePhase: 'error', errorText: action.text } : state;
    case 'progress':
      if (state.updatePhase !== 'downloading' || !(action.total > 0)) return state;
      return { ...state, downloadPercent: Math.min(100, Math.max(0, (action.downloaded / action.total) * 100)) };
    case 'installChecked':
      if (state.updatePhase !== 'installing') return state;
      if ('version' in action.report && action.report.version === action.offered) return { ...state, updatePhase: 'awaiting_restart' };
      return { ...state, updatePhase: 'error', errorText: notInstalledText(action.offered, action.report) };
    case 'updaterError':
      if (!busy(state.updatePhase)) return state;
      return { ...state, updatePhase: 'error', errorText: action.stderr ? action.stderr : action.message };
    case 'minimize':
      return { ...state, minimizedFor: action.version };
    case 'restore':
      return { ...state, minimizedFor: null };
  }
}

export interface PackageAnswer {
  version: string;
  file: string;
}

// The package record of the check, when it is one.
export function readPackageAnswer(data: unknown): PackageAnswer | null {
  if (!data || typeof data !== 'object' || Array.isArray(data)) return null;
  const { version, file } = data as Record<string, unknown>;
  return { version: typeof version === 'string' ? version : '', file: typeof file === 'string' ? file : '' };
}

// Plain text inequality: any other version is offered, an older one too.
export const updateAvailable = (answer: PackageAnswer | null, currentVersion: string | null) =>
  !!answer && answer.version !== '' && answer.version !== currentVersion;

export const isBusy = busy;

export const pillLabel = (state: UpdateState, version: string) =>
  ({
    idle: `Update to ${version}`,
    downloading: `Downloading ${Math.round(state.downloadPercent)}%`,
    installing: 'Installing update',
    awaiting_restart: 'Restart to finish update',
    error: 'Update failed',
  })[state.updatePhase];

export const errorMessage = (state: UpdateState) => state.errorText || 'Failed to check for updates';
