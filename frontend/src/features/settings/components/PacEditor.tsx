// The PAC script's editor: the shared editor dialog over the form's script, marked changed while
// the text differs from what it was opened with. Its save hands the text to the form only.
import { useEffect, useState } from "react";

import { EditorViewer } from "@/components/editor";

export function PacEditor(p: { open: boolean; title: string; initial: string; onSave: (text: string) => void; onClose: () => void }) {
  const [text, setText] = useState(p.initial);
  useEffect(() => {
    if (p.open) setText(p.initial);
    // The text is taken when the editor opens; the form's later changes do not reach an open editor.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.open]);
  return (
    <EditorViewer
      open={p.open}
      title={p.title}
      value={text}
      language="javascript"
      path="sysproxy-pac.js"
      dirty={text !== p.initial}
      onChange={setText}
      onSave={() => p.onSave(text)}
      onClose={p.onClose}
    />
  );
}
