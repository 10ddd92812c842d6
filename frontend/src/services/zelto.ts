// The program's settings record (`IZelto`) under the cache key "getZeltoConfig". The window shell,
// the shared data and most pages read it, so it lives here rather than in a feature. The record read
// before the first render seeds the cache, so the window opens with the stored theme and language.
import { useCallback } from "react";

import * as cmds from "@/services/cmds";
import { setCacheData, useCachedQuery } from "@/services/cache";
import { runMutation } from "@/services/mutation";
import type { IZelto } from "@/services/types";

let zeltoSnapshot: IZelto | undefined;
export const setZeltoSnapshot = (value: IZelto | undefined) => (zeltoSnapshot = value);
export const getZeltoSnapshot = () => zeltoSnapshot;

export function useZelto() {
  const { data, mutate } = useCachedQuery<IZelto>({
    queryKey: ["getZeltoConfig"],
    queryFn: cmds.getZeltoConfig,
    staleTime: 5000,
    initialData: zeltoSnapshot,
    revalidateOnMount: zeltoSnapshot === undefined,
  });
  const mutateZelto = useCallback(
    (value?: IZelto | ((current: IZelto | undefined) => IZelto | undefined)) =>
      value === undefined ? mutate() : setCacheData<IZelto>(["getZeltoConfig"], value),
    [mutate],
  );
  const patchZelto = useCallback(
    (patch: Partial<IZelto>) =>
      runMutation(() => cmds.patchZeltoConfig(patch), {
        id: "patch-zelto-config",
        revalidate: [["getZeltoConfig"]],
        errorNotice: false,
      }),
    [],
  );
  return { zelto: data, mutateZelto, patchZelto };
}
