// Tickets
export function TicketsPanel() {
  return <p className="p-6 text-sm text-muted-foreground">Tickets</p>;
}
