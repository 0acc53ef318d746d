// Novi Coder
export function NovicoderScreen() {
  return <p className="p-6 text-sm text-muted-foreground">Novi Coder</p>;
}
