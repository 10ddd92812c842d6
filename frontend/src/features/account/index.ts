// The account section as other folders use it: the sign-in, registration, reset, user centre,
// site directory, customer-service and more pages, the home page's two cards with the home data
// and the first-start probe, and the floating help buttons.
export { FixedBox } from "@/features/account/components/FixedBox";
export { ForgetPage } from "@/features/account/components/ForgetPage";
export { InitConfigDialog } from "@/features/account/components/InitConfigDialog";
export { KefuPage } from "@/features/account/components/KefuPage";
export { LoginPage } from "@/features/account/components/LoginPage";
export { MorePage } from "@/features/account/components/MorePage";
export { NewsInfoCard } from "@/features/account/components/NewsInfoCard";
export { RegisterPage } from "@/features/account/components/RegisterPage";
export { SitesPage } from "@/features/account/components/SitesPage";
export { UserInfoCard, UserInfoCardAction } from "@/features/account/components/UserInfoCard";
export { UserPage } from "@/features/account/components/UserPage";
export { CartPage } from "@/features/account/components/shop/CartPage";
export { OrderDetailPage } from "@/features/account/components/shop/OrderDetailPage";
export { OrderIndexPage } from "@/features/account/components/shop/OrderIndexPage";
export { PlansPage } from "@/features/account/components/shop/PlansPage";
export { RepairPage } from "@/features/account/components/repair/RepairPage";
export { useHomeData } from "@/features/account/hooks/use-home-data";
export { siteConfig } from "@/features/account/api/site-config";
export type { HomeData } from "@/features/account/api/home-data";
