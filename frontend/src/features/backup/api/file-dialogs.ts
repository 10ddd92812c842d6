// The shell's file dialogs as the backup dialogs use them: one path or nothing.
import { invoke } from "@/services/ipc";

export async function chooseOneFile(filterName: string, extensions: string[]): Promise<string | null> {
  const answer = await invoke<string | string[] | null>("plugin:dialog|open", {
    options: { multiple: false, directory: false, filters: [{ name: filterName, extensions }] },
  });
  if (typeof answer === "string" && answer !== "") return answer;
  if (Array.isArray(answer) && answer.length === 1 && typeof answer[0] === "string") return answer[0];
  return null;
}

export async function chooseSavePath(defaultPath: string): Promise<string | null> {
  const answer = await invoke<string | null>("plugin:dialog|save", { options: { defaultPath } });
  return typeof answer === "string" && answer !== "" ? answer : null;
}
