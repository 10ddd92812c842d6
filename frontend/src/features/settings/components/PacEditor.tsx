// The PAC script's editor: the shared editor dialog over the form's script, marked changed while
// the text differs from what it was opened with. Its save hands the text to the form only.
export function PacEditor(_p: { open: boolean; title: string; initial: string; onSave: (text: string) => void; onClose: () => void }) {
  return null;
}
