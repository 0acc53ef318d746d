// The Project Rules card: the project's constraints and non-goals side by side, each column
// with the whole list in a sheet, and the way to edit them in the Spec.

import { useState } from "react";
import { Shield } from "lucide-react";
import { Badge, Card, CardContent, CardHeader, CardTitle } from "../../widgets/basics";
import { Button } from "../../widgets/button";
import { Sheet } from "../../widgets/overlays";

function ListSheet({ title, items, empty, open, onOpenChange, onEdit }: { title: string; items: string[]; empty: string; open: boolean; onOpenChange: (open: boolean) => void; onEdit: () => void }) {
  return (
    <Sheet open={open} onOpenChange={onOpenChange} title={`${title} (${items.length})`}>
      <div className="flex flex-col gap-3" style={{ maxHeight: "calc(100vh - 100px)" }}>
        {items.length === 0 ? (
          <p className="text-sm text-muted-foreground">{empty}</p>
        ) : (
          <ul className="list-disc pl-5 text-sm">
            {items.map((item, index) => (
              <li key={index}>{item}</li>
            ))}
          </ul>
        )}
        <Button variant="outline" className="w-fit" onClick={onEdit}>
          Edit in Spec
        </Button>
      </div>
    </Sheet>
  );
}

function RuleColumn({ title, items, empty, onEdit }: { title: string; items: string[]; empty: string; onEdit: () => void }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-2">
        <span className="text-xs font-semibold uppercase">{title}</span>
        <Badge variant="secondary">{items.length}</Badge>
      </div>
      {items.length === 0 ? (
        <p className="text-sm text-muted-foreground">{empty}</p>
      ) : (
        <>
          <div className="overflow-hidden" style={{ maxHeight: "22vh" }}>
            <ul className="list-disc pl-5 text-sm">
              {items.map((item, index) => (
                <li key={index}>{item}</li>
              ))}
            </ul>
          </div>
          <Button variant="ghost" size="sm" onClick={() => setOpen(true)}>
            View all ({items.length})
          </Button>
        </>
      )}
      <ListSheet
        title={title}
        items={items}
        empty={empty}
        open={open}
        onOpenChange={setOpen}
        onEdit={() => {
          setOpen(false);
          onEdit();
        }}
      />
    </div>
  );
}

export function ProjectRules({ constraints, nonGoals, onEdit }: { constraints: string[]; nonGoals: string[]; onEdit: () => void }) {
  return (
    <Card>
      <CardHeader className="flex flex-row items-center gap-2 space-y-0">
        <Shield className="h-4 w-4" aria-hidden />
        <CardTitle>Project Rules</CardTitle>
        <Button variant="ghost" size="sm" className="ml-auto" onClick={onEdit}>
          Edit
        </Button>
      </CardHeader>
      <CardContent className="grid grid-cols-2 gap-4">
        <RuleColumn title="Constraints" items={constraints} empty="No constraints set" onEdit={onEdit} />
        <RuleColumn title="Non-goals" items={nonGoals} empty="No non-goals set" onEdit={onEdit} />
      </CardContent>
    </Card>
  );
}
