// The removable drives the station lists, and the rule that keeps a drive
// choice only while the listed drive is still the one the operator chose.

export interface RemovableDrive {
  path: string;
  name: string;
  model: string | null;
  size_bytes: number;
  removable: boolean;
  transport: string | null;
}

// The listing as the station answers it; an answer that is not a list of
// drive records is a failed listing.
export function readDrives(answer: unknown): RemovableDrive[] {
  if (!Array.isArray(answer)) throw new Error('the station returned an unreadable drive list');
  return answer.flatMap((d): RemovableDrive[] => {
    if (typeof d !== 'object' || d === null || typeof d.path !== 'string' || typeof d.name !== 'string') return [];
    return [
      {
        path: d.path,
        name: d.name,
        model: typeof d.model === 'string' ? d.model : null,
        size_bytes: typeof d.size_bytes === 'number' && Number.isFinite(d.size_bytes) ? d.size_bytes : 0,
        removable: d.removable === true,
        transport: typeof d.transport === 'string' ? d.transport : null,
      },
    ];
  });
}

// The chosen drive matched again in a fresh listing by its path: the fresh
// record while its size and model are unchanged, else none.
export function rebindDrive(selected: RemovableDrive | null, drives: RemovableDrive[]): RemovableDrive | null {
  if (!selected) return null;
  const fresh = drives.find((d) => d.path === selected.path);
  if (!fresh || fresh.size_bytes !== selected.size_bytes || fresh.model !== selected.model) return null;
  return fresh;
}

// The write command's payload, keys in this order.
export const startPayload = (isoPath: string, devicePath: string) =>
  JSON.stringify({ iso_path: isoPath, device_path: devicePath });

export const modelText = (drive: RemovableDrive) => drive.model ?? 'Unknown model';

export const driveCountText = (count: number) => `${count} drive${count === 1 ? '' : 's'} detected`;
