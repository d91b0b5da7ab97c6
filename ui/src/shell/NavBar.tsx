import { ChevronDown, FlaskConical, HardDrive, House, LogOut, ScrollText, Settings, Usb, Zap } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useStationAuth } from '../auth/auth';
import { useEscapeKey } from '../shared/escapeKey';
import { useDevMode } from '../state/devMode';
import { useFlashState } from '../state/flashState';
import { initials } from './initials';
import { useKelvoDownload } from '../state/kelvoDownload';

function PageButton(props: { path: string; label: string; icon: ReactNode; onPress?: () => void; children?: ReactNode }) {
  const location = useLocation();
  const navigate = useNavigate();
  const active = location.pathname === props.path;
  return (
    <button
      type="button"
      className={active ? 'nav-button active' : 'nav-button'}
      title={props.label}
      aria-label={props.label}
      aria-current={active ? 'page' : undefined}
      onClick={() => {
        props.onPress?.();
        navigate(props.path);
      }}
    >
      {props.icon}
      {props.children}
    </button>
  );
}

function AccountMenu() {
  const { user, logout } = useStationAuth();
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  useEscapeKey(open, () => {
    setOpen(false);
    button.current?.focus();
  });
  useEffect(() => {
    if (!open) return;
    const close = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('mousedown', close);
    return () => document.removeEventListener('mousedown', close);
  }, [open]);
  const letters = initials(user);
  return (
    <div className="account" ref={ref}>
      <button ref={button} type="button" className="account-button" aria-label={`Account ${letters}`} aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="initials">{letters}</span>
        <ChevronDown size={14} />
      </button>
      {open && (
        <div className="account-menu" role="menu">
          <span className="initials">{letters}</span>
          <div className="ellipsis">{user?.name}</div>
          <div className="ellipsis">{user?.email}</div>
          <hr />
          <button type="button" role="menuitem" onClick={() => logout()}>
            <LogOut size={14} /> Sign out
          </button>
        </div>
      )}
    </div>
  );
}

export function NavBar() {
  const { devMode } = useDevMode();
  const { unseenErrorCount, clearUnseenErrors } = useFlashState();
  const kelvo = useKelvoDownload();
  const navigate = useNavigate();
  const percent = Math.min(100, Math.max(0, kelvo.downloadProgress));
  const kelvoLabel =
    kelvo.phase === 'downloading' ? `Kelvo Screens — Downloading ${Math.round(kelvo.downloadProgress)}%` : 'Kelvo Screens';
  return (
    <nav className="navbar">
      <button type="button" className="logo" title="Maelo" onClick={() => navigate('/')}>
        <img src="/maelo.webp" alt="Device QA" width={28} height={28} />
      </button>
      {devMode && (
        <span className="dev-badge" title="Developer mode — this table was started with MAELO_DEV set">
          <FlaskConical size={14} /> DEV
        </span>
      )}
      <span className="divider" />
      <PageButton path="/" label="Home" icon={<House size={18} />} />
      <PageButton path="/flash" label="Flash" icon={<Zap size={18} />} />
      <PageButton path="/flash-kelvo" label={kelvoLabel} icon={<Usb size={18} />}>
        {kelvo.phase === 'downloading' && <span className="progress-line" style={{ width: `${percent}%` }} />}
        {kelvo.phase === 'error' && <span className="red-dot" />}
      </PageButton>
      <PageButton path="/nvme" label="NVMe Duplicator" icon={<HardDrive size={18} />} />
      <span className="spacer" />
      <PageButton path="/logs" label="Logs" icon={<ScrollText size={18} />} onPress={clearUnseenErrors}>
        {unseenErrorCount > 0 && <span className="red-dot" data-testid="logs-dot" />}
      </PageButton>
      <PageButton path="/settings" label="Settings" icon={<Settings size={18} />} />
      <span className="divider" />
      <AccountMenu />
    </nav>
  );
}
