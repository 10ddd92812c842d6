// The editor dialog of one profile file (a profile's own file, its companion items, the global Merge
// and Script): loads through `read_profile_file`, saves through `save_profile_file`. A refused save
// keeps the dialog open with the typed text (the back end's notice says why); a valid one reports the
// old and new text to the opener and closes.
import { useCallback, type ReactNode } from "react";

import { EditorViewer, EnhanceStageBanner, useEditorDocument, type EditorLanguage, type EnhanceStage } from "@/components/editor";
import * as cmds from "@/services/cmds";
import { saveProfileText } from "@/features/profiles/api/save-profile-file";

export interface ProfileFileEditorProps {
  uid: string;
  path: string;
  language: EditorLanguage;
  title?: ReactNode;
  stage?: EnhanceStage;
  /** The text Reset to Default puts into the editor (unsaved); none: no such button. */
  defaultText?: string;
  onSaved?: (before: string, after: string) => void;
  onClose: () => void;
}

export function ProfileFileEditor({ uid, path, language, title, stage, defaultText, onSaved, onClose }: ProfileFileEditorProps) {
  const load = useCallback(() => cmds.readProfileFile(uid), [uid]);
  const doc = useEditorDocument({ open: true, load });
  const save = async () => {
    const before = doc.savedValue;
    const text = doc.value;
    if (!(await saveProfileText(uid, text))) return false;
    doc.markSaved(text);
    onSaved?.(before, text);
  };
  return (
    <EditorViewer
      open
      title={title}
      description={stage ? <EnhanceStageBanner stage={stage} /> : undefined}
      value={doc.value}
      language={language}
      path={path}
      loading={doc.loading}
      dirty={doc.dirty}
      onChange={doc.setValue}
      onSave={save}
      onResetToDefault={defaultText === undefined ? undefined : () => doc.setValue(defaultText)}
      onClose={onClose}
    />
  );
}
