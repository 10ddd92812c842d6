// The route table: the layout at the root with the twelve tab routes and the account pages, inside
// the window's theme with the application dialogs. Pages that are still to be built show their
// frame with an empty state; a built page comes from its feature's index.ts
// (`src/features/<page>`) and is loaded on first use, so that the window holds the code of the
// pages it has shown only.
import { lazy, Suspense, type ComponentType } from "react";
import { Navigate, type RouteObject } from "react-router-dom";
import { useTranslation } from "react-i18next";

import { BaseEmpty, BasePage } from "@/components/base";
import { AppDialogsProvider } from "@/features/app-dialogs";
import { loadProfilesPage } from "@/features/profiles";
import { loadProxiesPage } from "@/features/proxies";
import { loadSettingsPage } from "@/features/settings";
import { Layout, LayoutTheme } from "@/layout/Layout";
import { NAVIGATION_TABS } from "@/layout/navigation";

// A page drawn once its module is there; until then the layout shows its frame without a page.
function lazyPage<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  // A lazy component's props are those of what it loads.
  const Page = lazy(() => load().then((component) => ({ default: component }))) as unknown as ComponentType<P>;
  return function LazyPage(props: P) {
    return (
      <Suspense fallback={null}>
        <Page {...props} />
      </Suspense>
    );
  };
}

// The home page's two card modules load with it, so that the page shows them at once.
const HomePage = lazyPage(() => import("@/features/home").then((m) => {
  m.preloadHomeCards();
  return m.HomePage;
}));
const ProxiesPage = lazyPage(loadProxiesPage);
const ProfilesPage = lazyPage(loadProfilesPage);
const SettingsPage = lazyPage(loadSettingsPage);
const ConnectionsPage = lazyPage(() => import("@/features/connections").then((m) => m.ConnectionsPage));
const RulesPage = lazyPage(() => import("@/features/rules").then((m) => m.RulesPage));
const LogsPage = lazyPage(() => import("@/features/logs").then((m) => m.LogsPage));
const UnlockPage = lazyPage(() => import("@/features/unlock").then((m) => m.UnlockPage));
type AccountPages = typeof import("@/features/account");
const accountPage = (name: keyof AccountPages) => lazyPage(() => import("@/features/account").then((m) => m[name] as ComponentType));
const KefuPage = accountPage("KefuPage");
const LoginPage = accountPage("LoginPage");
const RegisterPage = accountPage("RegisterPage");
const ForgetPage = accountPage("ForgetPage");
const RepairPage = accountPage("RepairPage");
const CartPage = accountPage("CartPage");
const OrderIndexPage = accountPage("OrderIndexPage");
const OrderDetailPage = accountPage("OrderDetailPage");
const SitesPage = accountPage("SitesPage");
const UserPage = accountPage("UserPage");
const MorePage = accountPage("MorePage");
const PlansPage = accountPage("PlansPage");

function PendingPage({ titleKey }: { titleKey: string }) {
  const { t } = useTranslation();
  return (
    <BasePage title={t(titleKey)}>
      <BaseEmpty />
    </BasePage>
  );
}

const PAGE_TITLES: Record<string, string> = {
  home: "home.page.title",
  profiles: "profiles.page.title",
  connections: "connections.page.title",
  rules: "rules.page.title",
  logs: "logs.page.title",
  unlock: "tests.unlock.page.title",
  settings: "settings.page.title",
  plans: "plans.page.title",
  proxies: "layout.components.navigation.tabs.proxies",
  sites: "common.sites.pageTitle",
  user: "user.page.title",
  more: "common.more.pageTitle",
};

const BUILT_PAGES: Record<string, JSX.Element> = {
  proxies: <ProxiesPage />,
  profiles: <ProfilesPage />,
  connections: <ConnectionsPage />,
  rules: <RulesPage />,
  logs: <LogsPage />,
  unlock: <UnlockPage />,
  settings: <SettingsPage startPages={NAVIGATION_TABS.map((tab) => ({ path: tab.path, label: tab.label }))} />,
  sites: <SitesPage />,
  user: <UserPage />,
  more: <MorePage />,
  plans: <PlansPage />,
};

const BUILT_ACCOUNT_PAGES: Record<string, JSX.Element> = {
  "/kefu": <KefuPage />,
  "/login": <LoginPage />,
  "/register": <RegisterPage />,
  "/forget": <ForgetPage />,
  "/repair": <RepairPage />,
  "/cart": <CartPage />,
  "/order-index": <OrderIndexPage />,
  "/order-detail": <OrderDetailPage />,
};

const ACCOUNT_ROUTES: [string, string][] = [
  ["/kefu", "common.kefu.pageTitle"],
  ["/repair", "repair.page.title"],
  ["/login", "login.page.title"],
  ["/register", "register.page.title"],
  ["/forget", "forget.page.title"],
  ["/cart", "cart.page.titleNew"],
  ["/order-index", "orderIndex.page.title"],
  ["/order-detail", "orderDetail.page.title"],
];

export const routes: RouteObject[] = [
  {
    path: "/",
    element: (
      <LayoutTheme>
        <AppDialogsProvider>
          <Layout />
        </AppDialogsProvider>
      </LayoutTheme>
    ),
    children: [
      ...NAVIGATION_TABS.map((tab) =>
        tab.path === "/"
          ? { index: true, element: <HomePage /> }
          : { path: tab.path, element: BUILT_PAGES[tab.key] ?? <PendingPage titleKey={PAGE_TITLES[tab.key]} /> },
      ),
      ...ACCOUNT_ROUTES.map(([path, titleKey]) => ({ path, element: BUILT_ACCOUNT_PAGES[path] ?? <PendingPage titleKey={titleKey} /> })),
      // A window opened on a page that is none of these (a stored start page that names no page) shows Home.
      { path: "*", element: <Navigate to="/" replace /> },
    ],
  },
];
