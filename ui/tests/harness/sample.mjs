// Sample records for a station to show: devices waiting for approval, devices
// on the QA trolley, distributions with releases, a Kelvo image and a newer
// station package.
import { createHash } from 'node:crypto';

const hoursAgo = (h) => new Date(Date.now() - h * 3600 * 1000).toISOString();

// The LAN addresses of the sample trolley devices' QA agents: `scripts/run`
// serves them from a stand-in agent in a network namespace of its own.
export const SAMPLE_QA_AGENTS = { passing: '10.77.0.2', updating: '10.77.0.3' };
const agentAt = (ip) => ({ network: { interfaces: { eth0: { ips: [ip] } } } });

// What each sample agent reports, as its status record by address.
export function sampleQaAnswers() {
  const check = (name, status, detail = '') => ({ check: name, status, detail, metrics: null });
  return {
    [SAMPLE_QA_AGENTS.passing]: {
      active: false, verdict: 'pass', elapsed_s: 1860,
      checks: [check('quarn-hardware', 'pass'), check('burn-in-cpu', 'pass'), check('burn-in-gpu', 'pass'), check('cameras', 'skip', 'no cameras fitted')],
    },
    [SAMPLE_QA_AGENTS.updating]: {
      active: true, verdict: 'running', elapsed_s: 240,
      checks: [check('quarn-hardware', 'pass'), check('burn-in-cpu', 'pending', 'pending')],
    },
  };
}

// A small stand-in for the Kelvo installer image: 4 MiB of a fixed pattern.
export function sampleImage() {
  const bytes = Buffer.alloc(4 * 1024 * 1024);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + (i >> 12)) & 0xff;
  return bytes;
}

// packageFile: { file, content } of the station package to offer, or null.
/** @param {{ packageFile?: { file: string, content: Buffer | string } | null, version?: string }} [options] */
export function sampleData({ packageFile = null, version = '0.3.9' } = {}) {
  const image = sampleImage();
  const data = {
    // The authorize dialog offers distributions 9 and 14 only (14 chosen
    // first); the Kelvo page looks its distribution up by name.
    distributions: [
      { id: 9, name: 'maelo-core', architecture: 'arm64' },
      { id: 14, name: 'maelo-edge', architecture: 'arm64' },
      { id: 2, name: 'kelvo-lenovo', architecture: 'amd64' },
    ],
    releases: [
      { id: 91, distribution_id: 9, version: '3.4.0', created_at: hoursAgo(240), lts: true },
      { id: 92, distribution_id: 9, version: '3.5.0', created_at: hoursAgo(20) },
      { id: 93, distribution_id: 9, version: '3.6.0-rc1', created_at: hoursAgo(2), release_candidate: true, draft: true },
      { id: 141, distribution_id: 14, version: '5.0.2', created_at: hoursAgo(50), lts: true },
      { id: 21, distribution_id: 2, version: '1.8.2', created_at: hoursAgo(500), lts: true },
      { id: 22, distribution_id: 2, version: '1.9.0', created_at: hoursAgo(30) },
    ],
    images: {
      21: { status: 'ready', file_name: 'kelvo-1.8.2.iso', checksum: createHash('sha256').update(image).digest('hex'), size_bytes: image.length, content: image },
      22: { status: 'pending', file_name: 'kelvo-1.9.0.iso', checksum: '', size_bytes: 0 },
    },
    // Two devices to approve; on the trolley one still updating (outdated,
    // its QA running), one with its QA pass recorded and up to date (ready to
    // box), and one up to date whose agent reports a pass that is not yet
    // recorded. The agents' addresses are SAMPLE_QA_AGENTS'.
    devices: [
      { id: 'dev-101', serial_number: '1424021000101', approved: false, labels: {}, last_seen: hoursAgo(0.1), release_id: 91 },
      { id: 'dev-102', serial_number: '1424021000102', approved: false, labels: {}, last_seen: hoursAgo(0.3), release_id: 91 },
      {
        id: 'dev-201', serial_number: '1424021000201', approved: true, labels: { department: 'trolley' }, last_seen: hoursAgo(0.05),
        release_id: 91, target_release_id: 92, system_info: agentAt(SAMPLE_QA_AGENTS.updating),
      },
      {
        id: 'dev-202', serial_number: '1424021000202', approved: true, labels: { department: 'trolley', qa: 'pass' }, last_seen: hoursAgo(1),
        release_id: 92, target_release_id: 92, system_info: { network: { interfaces: { eth0: { ips: ['127.0.0.1'] } } } },
      },
      {
        id: 'dev-203', serial_number: '1424021000203', approved: true, labels: { department: 'trolley' }, last_seen: hoursAgo(0.02),
        release_id: 141, target_release_id: 141, system_info: agentAt(SAMPLE_QA_AGENTS.passing),
      },
    ],
    packages: [],
  };
  if (packageFile) data.packages.push({ name: 'zorvik-maelo-table', version, file: packageFile.file, content: packageFile.content });
  return data;
}
