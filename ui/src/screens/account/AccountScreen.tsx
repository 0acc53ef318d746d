// Account & Auth
export function AccountScreen() {
  return <p className="p-6 text-sm text-muted-foreground">Account & Auth</p>;
}
