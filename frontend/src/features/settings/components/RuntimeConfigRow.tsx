// The "Runtime Config" row: opens the shared viewer of the generated runtime configuration.
import { useRef } from "react";

import { RuntimeConfigViewer, type RuntimeConfigViewerRef } from "@/components/editor";
import { SettingsRow } from "@/features/settings/components/SettingsSection";

export function RuntimeConfigRow({ label }: { label: string }) {
  const viewer = useRef<RuntimeConfigViewerRef>(null);
  return (
    <>
      <SettingsRow label={label} onClick={() => viewer.current?.open()} />
      <RuntimeConfigViewer ref={viewer} />
    </>
  );
}
