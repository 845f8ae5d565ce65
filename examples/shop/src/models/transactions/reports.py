import asyncio

from velnor.transactions import transaction


@transaction
async def daily_total(amounts: list[float]) -> float:
    await asyncio.sleep(0)  # stands in for awaiting the lakehouse
    return round(sum(amounts), 2)
