// uiState fixtures in the shape the app encodes (app/uimodel.cpp: keys and their order).
export const STUDIO = '12D3KooWStudioMacPeerAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA';
export const LAPTOP = '12D3KooWLaptopMacPeerBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB';

const now = () => Math.floor(Date.now() / 1000);

export function device(id, name, over = {}) {
  return {
    id, name, connected: false, overLAN: true, relayed: false, ip: '192.168.1.20', transport: 'quic-v1',
    confirm: '482913', clipShare: true, paused: false, version: '7.3.1', lastBeat: 0,
    rateIn: 0, rateOut: 0, totalIn: 0, totalOut: 0, ...over,
  };
}

export function baseState(over = {}) {
  return {
    connect: { busy: false },
    code: 'K7QP-M2XD-9RTA',
    version: '4.20.57',
    status: {
      connected: false, pairingOpen: false, paused: false, tone: 'warn', word: 'Not paired yet',
      line: 'Open to Connect to add your Mac',
      summary: 'No device is paired yet. Open to Connect, then enter the code in Orvella on your Mac.',
    },
    folders: [],
    devices: [],
    activity: { totalIn: 0, totalOut: 0, rateIn: 0, rateOut: 0 },
    junk: [],
    startup: false,
    settings: {
      captureOff: false, shareOff: false, imagesOff: false, ttlHours: 24, appearance: 'light', hotkey: '',
      openOnLaunch: false, onTopOff: false, keepConnectedMin: 0, localOnly: false, autoDetectOff: false,
    },
    autoDisconnect: 0,
    update: { available: false },
    events: [],
    historyStart: 0,
    clipPaused: false,
    clipState: 'on',
    ...over,
  };
}

// A lived-in state: one connected Mac, one offline, folders, scraps and a log.
export function busyState(over = {}) {
  const t = now();
  const events = [];
  const kinds = ['received', 'sent', 'received', 'connected', 'sent', 'paused', 'resumed', 'received'];
  for (let k = 0; k < 24; k++) {
    const kind = kinds[k % kinds.length];
    const files = k % 5 === 0;
    events.push({
      time: t - k * 9, kind, peer: k % 7 === 3 ? '' : STUDIO, name: 'Studio',
      text: kind === 'received' ? (files ? 'Received 3 files' : 'Received text') : kind === 'sent' ? 'Sent an image' :
        kind === 'connected' ? 'Connected over the local network' : kind === 'paused' ? 'Paused sharing' : 'Resumed sharing',
      ...(kind === 'received' || kind === 'sent' ? { category: files ? 'files' : kind === 'sent' ? 'image' : 'text' } : {}),
      ...(files && kind === 'received' ? { fileCount: 3 } : {}),
    });
  }
  return baseState({
    status: {
      connected: true, pairingOpen: false, paused: false, tone: 'ok', word: 'Connected', line: 'Connected to Studio',
      summary: 'Sharing 5 folders with Studio.',
    },
    folders: ['Documents', 'Photos', 'Projects', 'Music', 'Downloads'].map((name, k) => ({
      id: 'f' + k, name, path: '/home/ada/' + name, rw: k === 2,
    })),
    devices: [
      device(STUDIO, 'Studio', { connected: true, lastBeat: t - 12, rateIn: 524288, rateOut: 20480, totalIn: 734003200, totalOut: 52428800 }),
      device(LAPTOP, 'Travel MacBook', { overLAN: false, ip: '', confirm: '', version: '' }),
    ],
    activity: { totalIn: 734003200, totalOut: 52428800, rateIn: 524288, rateOut: 20480 },
    junk: [
      { id: 'j1', kind: 'text', origin: 'Studio', preview: 'Meeting notes: ship the beta on Friday, then gather feedback from the first twenty users.', expires: t + 3 * 3600 },
      { id: 'j2', kind: 'image', origin: 'This computer', preview: 'Screenshot 1280×720', thumb: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', expires: t + 20 * 60, xfer: 'sent' },
      { id: 'j3', kind: 'files', origin: 'Studio', preview: 'render-final.mov', expires: t + 2 * 86400, xfer: 'shadow' },
      { id: 'j4', kind: 'text', origin: 'This computer', preview: 'https://example.invalid/docs', expires: 0 },
    ],
    events,
    beat: 'last handshake 12s ago',
    historyStart: t - 3 * 86400,
    ...over,
  });
}

export const LEGAL = {
  accepted: true, basis: 'pylon', reason: '', acceptedAt: '2026-11-02T10:00:00Z',
  docs: [
    { key: 'TERMS-OF-SERVICE', label: 'Terms of Service', url: 'https://legal.example/terms', version: '3.0.1', required: true, changed: false },
    { key: 'PRIVACY-POLICY', label: 'Privacy Policy', url: 'https://legal.example/privacy', version: '2.1.0', required: true, changed: false },
    { key: 'DISCLAIMER', label: 'Disclaimer', url: 'https://legal.example/disclaimer', version: '2.0.1', required: true, changed: false },
    { key: 'THIRD-PARTY-NOTICES', label: 'Third-party notices', url: 'https://legal.example/third-party', version: '2.0.0', required: false, changed: false },
  ],
};
