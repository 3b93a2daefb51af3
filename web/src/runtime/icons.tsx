// Small line icons shared by the pages. Each draws in the current text colour.
import type { ComponentChildren } from 'preact';

function Icon({ size = 16, children, fill }: { size?: number; children: ComponentChildren; fill?: boolean }) {
  return (
    <svg
      class="icon"
      width={size}
      height={size}
      viewBox="0 0 16 16"
      fill={fill ? 'currentColor' : 'none'}
      stroke={fill ? 'none' : 'currentColor'}
      stroke-width="1.5"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

type P = { size?: number };

export const MicIcon = ({ size }: P) => (
  <Icon size={size}>
    <rect x="5.5" y="1.75" width="5" height="8" rx="2.5" />
    <path d="M3.25 7.5a4.75 4.75 0 0 0 9.5 0M8 12.25v2" />
  </Icon>
);
export const ScreenIcon = ({ size }: P) => (
  <Icon size={size}>
    <rect x="1.75" y="2.5" width="12.5" height="8.5" rx="1.5" />
    <path d="M5.5 14h5M8 11v3" />
  </Icon>
);
export const PeopleIcon = ({ size }: P) => (
  <Icon size={size}>
    <circle cx="5.75" cy="5.25" r="2.25" />
    <path d="M1.75 13.25c.4-2.3 2-3.5 4-3.5s3.6 1.2 4 3.5" />
    <circle cx="11" cy="5.75" r="1.75" />
    <path d="M11 9.25c1.7 0 2.9 1 3.25 2.75" />
  </Icon>
);
export const SparkIcon = ({ size }: P) => (
  <Icon size={size}>
    <rect x="1.75" y="2.5" width="12.5" height="8.5" rx="1.5" />
    <path d="M8 4.5l.8 1.7 1.7.8-1.7.8L8 9.5l-.8-1.7L5.5 7l1.7-.8zM5.5 14h5" />
  </Icon>
);
export const WaveIcon = ({ size }: P) => (
  <Icon size={size}>
    <path d="M2 8h1.5M5 5v6M8 2.75v10.5M11 5v6M12.5 8H14" />
  </Icon>
);
export const PaperclipIcon = ({ size }: P) => (
  <Icon size={size}>
    <path d="M13 7.5 8 12.5a3.2 3.2 0 0 1-4.5-4.5l5.25-5.25a2.1 2.1 0 0 1 3 3L6.5 11a1 1 0 0 1-1.5-1.5L10 4.5" />
  </Icon>
);
export const ChevronDown = ({ size }: P) => (
  <Icon size={size}>
    <path d="M4 6l4 4 4-4" />
  </Icon>
);
export const ChevronUp = ({ size }: P) => (
  <Icon size={size}>
    <path d="M4 10l4-4 4 4" />
  </Icon>
);
export const ChevronRight = ({ size }: P) => (
  <Icon size={size}>
    <path d="M6 4l4 4-4 4" />
  </Icon>
);
export const DotsIcon = ({ size }: P) => (
  <Icon size={size} fill>
    <circle cx="3.5" cy="8" r="1.35" />
    <circle cx="8" cy="8" r="1.35" />
    <circle cx="12.5" cy="8" r="1.35" />
  </Icon>
);
export const ListIcon = ({ size }: P) => (
  <Icon size={size}>
    <path d="M3 4.5h10M3 8h10M3 11.5h10" />
  </Icon>
);
export const CrossIcon = ({ size }: P) => (
  <Icon size={size}>
    <path d="M4.5 4.5l7 7M11.5 4.5l-7 7" />
  </Icon>
);
export const PlayIcon = ({ size }: P) => (
  <Icon size={size} fill>
    <path d="M5 3.2v9.6a.6.6 0 0 0 .9.5l7.6-4.8a.6.6 0 0 0 0-1L5.9 2.7a.6.6 0 0 0-.9.5z" />
  </Icon>
);
export const PauseIcon = ({ size }: P) => (
  <Icon size={size} fill>
    <rect x="4" y="3" width="2.75" height="10" rx="1" />
    <rect x="9.25" y="3" width="2.75" height="10" rx="1" />
  </Icon>
);
export const StopIcon = ({ size }: P) => (
  <Icon size={size} fill>
    <rect x="3.5" y="3.5" width="9" height="9" rx="2.25" />
  </Icon>
);
export const VoiceIcon = ({ size }: P) => (
  <Icon size={size}>
    <path d="M2.5 6.5v3M5.5 4v8M8.5 2.5v11M11.5 5v6M14 7v2" />
  </Icon>
);
export const TextIcon = ({ size }: P) => (
  <Icon size={size}>
    <path d="M3 4h10M3 8h10M3 12h6" />
  </Icon>
);

export const GoogleLogo = ({ size = 18 }: P) => (
  <svg width={size} height={size} viewBox="0 0 48 48" aria-hidden="true" focusable="false">
    <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9.1 3.6l6.8-6.8C35.8 2.4 30.3 0 24 0 14.6 0 6.6 5.4 2.6 13.2l7.9 6.2C12.4 13.6 17.7 9.5 24 9.5z" />
    <path fill="#4285F4" d="M46.1 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.4c-.5 2.9-2.2 5.3-4.6 7l7.4 5.8c4.3-4 6.9-9.9 6.9-17.3z" />
    <path fill="#FBBC05" d="M10.5 28.6c-.5-1.4-.8-3-.8-4.6s.3-3.2.8-4.6l-7.9-6.2C.9 16.5 0 20.1 0 24s.9 7.5 2.6 10.8l7.9-6.2z" />
    <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.4-5.8c-2.1 1.4-4.8 2.3-8.5 2.3-6.3 0-11.6-4.1-13.5-9.9l-7.9 6.2C6.6 42.6 14.6 48 24 48z" />
  </svg>
);
