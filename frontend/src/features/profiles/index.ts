// The profiles feature as other folders use it: the profile list with its changes and latency-test
// URLs (the proxies page and the account section read it too), the icon cache, and the page,
// loaded on first use.
export { convertFileSrc } from "@/features/profiles/api/icon-cache";
export { useIconCache } from "@/features/profiles/hooks/use-icon-cache";
export { useProfiles } from "@/features/profiles/hooks/use-profiles";
export { HEAD_STATE_KEY } from "@/features/profiles/api/latency-urls";
export const loadProfilesPage = () => import("@/features/profiles/components/ProfilesPage").then((m) => m.ProfilesPage);
