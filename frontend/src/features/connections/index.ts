// The connections feature as other folders use it: the page.
export { ConnectionsPage } from "@/features/connections/components/ConnectionsPage";
