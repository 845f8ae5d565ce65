from velnor.transactions import transaction


@transaction
def welcome(name: str, shop: str = "Velnor Shop") -> str:
    return f"Welcome to {shop}, {name}!"
