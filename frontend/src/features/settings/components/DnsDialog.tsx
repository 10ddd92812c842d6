export function DnsDialog(_p: { open: boolean; onClose: () => void; overrideOn: boolean }) {
  return null;
}
