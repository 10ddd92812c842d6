// The unlock page as the routes use it.
export { UnlockPage } from "@/features/unlock/components/UnlockPage";
