// The text of one file opened in an editor dialog: what the editor shows (`value`), what was last
// loaded or saved (`savedValue`), and whether a load runs. Each opening (or a new `load`) starts
// from empty texts and loads again; a load that finishes after its dialog closed or reopened is
// dropped, so an old file's text never lands in a newer dialog. Callers keep `load` stable
// (useCallback): a new `load` counts as new inputs and loads again.
import { useCallback, useEffect, useRef, useState } from "react";

import { showNotice } from "@/services/notice";

export interface EditorDocument {
  value: string;
  savedValue: string;
  loading: boolean;
  dirty: boolean;
  setValue: (value: string) => void;
  markSaved: (value: string) => void;
  /** Loads again and sets both texts; a failure is shown and passed on. */
  reload: () => Promise<string>;
}

export function useEditorDocument({ open, load }: { open: boolean; load: () => Promise<string> }): EditorDocument {
  const [value, setValue] = useState("");
  const [savedValue, setSavedValue] = useState("");
  const [loading, setLoading] = useState(false);
  const generation = useRef(0);

  useEffect(() => {
    generation.current++;
    let live = true;
    setValue("");
    setSavedValue("");
    if (!open) {
      setLoading(false);
      return;
    }
    setLoading(true);
    load().then(
      (text) => {
        if (!live) return;
        setValue(text);
        setSavedValue(text);
        setLoading(false);
      },
      (error) => {
        if (!live) return;
        showNotice.error(error);
        setLoading(false);
      },
    );
    return () => {
      live = false;
    };
  }, [open, load]);

  const markSaved = useCallback((text: string) => setSavedValue(text), []);

  const reload = useCallback(async () => {
    const mine = generation.current;
    setLoading(true);
    try {
      const text = await load();
      if (generation.current === mine) {
        setValue(text);
        setSavedValue(text);
      }
      return text;
    } catch (error) {
      showNotice.error(error);
      throw error;
    } finally {
      if (generation.current === mine) setLoading(false);
    }
  }, [load]);

  return { value, savedValue, loading, dirty: value !== savedValue, setValue, markSaved, reload };
}
